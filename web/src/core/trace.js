// Step timings of the page's own work, for benchmarks run by hand: nothing is kept unless the
// page's window.__ORVANEL_TRACE__ is an array, into which each step then goes as
// {name, start, end} in performance.now() time.
function traceLog() {
  const log = typeof window !== "undefined" ? window.__ORVANEL_TRACE__ : undefined;
  return Array.isArray(log) ? log : null;
}

export function traceStart() {
  return traceLog() ? performance.now() : 0;
}

export function traceEnd(name, start) {
  const log = traceLog();
  if (log && start) log.push({ name, start, end: performance.now() });
}

// Runs `work` as one traced step and gives its result.
export function traced(name, work) {
  const start = traceStart();
  try {
    return work();
  } finally {
    traceEnd(name, start);
  }
}
