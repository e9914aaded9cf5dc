// Joins the class names that are set, for className attributes.

export function joinClasses(...names: Array<string | false | null | undefined>): string {
  return names.filter((n) => !!n).join(' ');
}
