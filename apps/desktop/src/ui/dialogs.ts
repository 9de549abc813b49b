// Alerts and confirmations are the window's own modal dialogs: the webview turns the page's
// alert() and confirm() into native dialogs, and the script waits until they are answered.

/** Shows a message with one button; resolves once it is dismissed. */
export async function showAlert(text: string): Promise<void> {
  window.alert(text);
}

/** Asks a question; resolves true only when the user confirms. */
export async function askConfirm(question: string): Promise<boolean> {
  return window.confirm(question) === true;
}
