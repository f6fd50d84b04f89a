// When each typed character was shown: for every input event in a text field
// or text area, the field, its length then and the wall-clock time (Date.now,
// the clock the typist's side reads too) of the next animation frame, the one
// that draws it. Kept in window.keyTimes; also posted, one JSON text a record,
// to the "report" message handler of a window that has one.
(() => {
  if (window.keyTimes) return;
  window.keyTimes = [];
  const report = window.webkit?.messageHandlers?.report;
  document.addEventListener('input', (event) => {
    const field = event.target;
    if (!(field instanceof HTMLInputElement || field instanceof HTMLTextAreaElement)) return;
    const length = field.value.length;
    requestAnimationFrame(() => {
      const record = { field: field.id, length, shown: Date.now() };
      window.keyTimes.push(record);
      report?.postMessage(JSON.stringify(record));
    });
  }, true);
})();
