/**
 * Starts loading every face of the page's fonts. A face is otherwise fetched only when some text
 * first needs it: the code font's heavier face, for example, when the first reply with inline code
 * is drawn, and every code span of a chat opened just then grows by a few pixels when it arrives.
 * The faces travel inside the program, so loading them all costs a few reads and no network.
 */
export function loadEveryFace(fonts: FontFaceSet): void {
  fonts.forEach((face) => {
    // A face that fails to load leaves the text in the next font of its list, as CSS would.
    if (face.status === 'unloaded') face.load().catch(() => {});
  });
}
