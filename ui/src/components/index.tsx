// Shared building blocks. Classes begin with "kv-"; looks come from the style sheet.

export { joinClasses } from './classes';
export { Button, type ButtonProps, type ButtonVariant } from './buttons';
export { Field, NewPasswordInput, Select, TextArea, TextInput, type FieldAria, type FieldProps } from './fields';
export { Segmented, Switch, type SegmentedProps, type SwitchProps } from './choices';
export { Avatar, Badge, Callout, Card, EmptyState, type BadgeTone, type CalloutTone, type CardProps } from './containers';
export { Modal, type ModalProps } from './modal';
export { ConfirmDialog, PROGRAM_NAME, type ConfirmDialogProps } from './confirm';
export { ToastHost, useToast, type Toast, type ToastTone } from './toasts';
export { Logo, Wordmark } from './brand';
export { ErrorBoundary } from './errorBoundary';
export { useLater } from './useLater';
export { useAnnounce } from './announce';
export { ComponentTexts, useComponentTexts } from './texts';
export { useRadioGroup } from './radioGroup';
export { useFocusRescue, focusHome, focusScreenTarget, focusWhenShown, SETTINGS_OPENER } from './focus';
