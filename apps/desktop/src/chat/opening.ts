// How a chat that is opened with many messages comes onto the screen: its last messages are drawn
// first, so that the screen shows the chat's end at once, and the older ones are added above them
// over the following frames, each frame's batch larger than the one before, until all are in the
// page (for selection, copying and the engine's search). Later batches do not wait for a frame
// each; the page draws between them whenever its frames come. Drawing all of them at once holds the
// first screen back until every message is laid out.

/** Messages drawn in the first frame: more than a tall window shows of short messages. */
export const FIRST_BATCH = 16;
/** The largest batch one later frame adds, so that no frame holds the page for long. */
export const LARGEST_BATCH = 240;

/** The index of the first message drawn when a chat of `count` messages is opened. */
export function firstDrawn(count: number): number {
  return Math.max(0, count - FIRST_BATCH);
}

/**
 * The index of the first message drawn after the next frame's batch, given the first drawn now and
 * the number of messages: each batch doubles what is drawn, up to the largest batch.
 */
export function nextDrawn(from: number, count: number): number {
  const drawn = Math.max(1, count - from);
  return Math.max(0, from - Math.min(drawn, LARGEST_BATCH));
}

/**
 * Whether the next batch waits for the frames: the first one does, until the first screen is on
 * the screen, since the page draws no frame while batches follow each other; the later ones follow
 * at once, since waiting for frames (which take long on a busy machine while the page has nothing
 * to do) would only put off the end.
 */
export function waitsForFrame(from: number, count: number): boolean {
  return from === firstDrawn(count);
}

/** Where the list stands, before or after older messages were added above its content. */
export interface ListGeometry {
  scrollTop: number;
  scrollHeight: number;
}

/**
 * The list's scroll position once older messages are added above what it shows: a list kept at its
 * bottom stays there; otherwise it moves down by the height added, so that what is on the screen
 * stays where it is.
 */
export function scrollAfterAdding(before: ListGeometry, scrollHeight: number, atBottom: boolean): number {
  if (atBottom) return scrollHeight;
  return before.scrollTop + (scrollHeight - before.scrollHeight);
}

/** Frames in a row with nothing changing after which an opened chat counts as settled. */
export const STILL_FRAMES = 5;

/** What the list keeping an opened chat at its bottom sees in one frame. */
export interface SettlingFrame {
  /** Every message of the chat is in the page. */
  allDrawn: boolean;
  /** No font the page asked for is still on its way (`document.fonts.status` is "loaded"). */
  fontsLoaded: boolean;
  /** The list's content height in this frame and the one before. */
  scrollHeight: number;
  previousHeight: number;
}

/**
 * How many still frames an opened chat has had after this one; the list stops keeping it at its
 * bottom once that reaches `STILL_FRAMES`. Until then a font that arrives late or a renderer that
 * replaces the plain text of the first frame may still change the messages' heights.
 */
export function stillFrames(before: number, frame: SettlingFrame): number {
  const still = frame.allDrawn && frame.fontsLoaded && frame.scrollHeight === frame.previousHeight;
  return still ? before + 1 : 0;
}
