// Key-to-frame latency in the page: from each key event to the first frame
// drawn after it was handled, collected in window.__lat (milliseconds).

/** Starts collecting in the page; reset with `window.__lat = []`. */
export function collectKeyLatency(page) {
  return page.evaluate(() => {
    window.__lat = [];
    document.addEventListener(
      'keydown',
      (e) => {
        const t0 = e.timeStamp;
        requestAnimationFrame(() => setTimeout(() => window.__lat.push(performance.now() - t0), 0));
      },
      true,
    );
  });
}
