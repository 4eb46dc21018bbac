/** An Escape key press as the dialog kit reads it (it still looks at the legacy keyCode). */
export function escapeKey(): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
  Object.defineProperty(event, 'keyCode', { get: () => 27 });
  return event;
}
