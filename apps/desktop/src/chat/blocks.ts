// A reply that streams in is cut into its top-level Markdown blocks, so that the blocks that are
// finished keep their rendering and only the last one, which may still grow, is parsed again.
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';

// The same parser and extensions as the renderer's, so that both see the same block boundaries.
const parser = unified().use(remarkParse).use(remarkGfm).freeze();

/**
 * Where each top-level block of `text` begins: the start of the line its first character is on.
 * The first block is taken to begin at 0, so that blank lines before it stay with it.
 */
export function blockStarts(text: string): number[] {
  const starts: number[] = [];
  for (const node of parser.parse(text).children) {
    const offset = node.position?.start.offset;
    if (offset === undefined) continue;
    starts.push(starts.length === 0 ? 0 : text.lastIndexOf('\n', offset - 1) + 1);
  }
  return starts;
}

/**
 * A link or footnote definition changes the blocks before it (a reference becomes a link, the
 * footnotes are numbered and listed at the end), so a text holding one is rendered whole. Every
 * definition holds "]:".
 */
function hasDefinition(text: string, from: number): boolean {
  return text.includes(']:', Math.max(0, from - 1));
}

/** Whether a last block could still turn into an item of an ordered list: digits alone on a line. */
export function mayJoinBlockBefore(last: string): boolean {
  return /^ {0,3}\d{1,9}$/.test(last);
}

/** How many finished blocks are drawn as one group: a frame looks at each full group once. */
export const GROUP = 64;

/** How far a streamed text has been cut into finished blocks. */
export interface BlockState {
  /** The text the state was made from. */
  text: string;
  /** The finished blocks in groups of GROUP, which never change, then the rest of them. */
  groups: readonly (readonly string[])[];
  rest: readonly string[];
  /** Where the open last block begins. */
  openFrom: number;
  /** The text holds a definition and is rendered as one block from now on. */
  whole: boolean;
}

/**
 * The first state of a text: all of it one open block. A message shown whole (a stored chat) is
 * parsed once; the cutting starts when it grows.
 */
export function initialBlocks(text: string): BlockState {
  return { text, groups: [], rest: [], openFrom: 0, whole: hasDefinition(text, 0) };
}

/**
 * The state for `text` after `state`. When the text grew at its end, the blocks finished before
 * stay as they are (and keep their rendering) and only the open block with what arrived is parsed:
 * every top-level block the parse finds before the last one is finished, since text appended later
 * can only extend the last block or start new ones. Any other change starts again from the whole.
 */
export function advanceBlocks(state: BlockState, text: string): BlockState {
  if (text === state.text) return state;
  if (!text.startsWith(state.text)) return initialBlocks(text);
  if (state.whole || hasDefinition(text, state.text.length)) return { ...initialBlocks(text), whole: true };
  const open = text.slice(state.openFrom);
  const starts = blockStarts(open);
  // A last block that is a number alone on its line may yet become an item of the list before it
  // ("2" and then "2."), so that list is not finished while it stands there.
  const keep = mayJoinBlockBefore(open.slice(starts[starts.length - 1])) ? 2 : 1;
  if (starts.length <= keep) return { ...state, text };
  const finished = starts.slice(0, -keep).map((start, i) => open.slice(start, starts[i + 1]));
  const groups = [...state.groups];
  let rest = [...state.rest];
  for (const block of finished) {
    rest.push(block);
    if (rest.length === GROUP) {
      groups.push(rest);
      rest = [];
    }
  }
  return { text, groups, rest, openFrom: state.openFrom + starts[starts.length - keep], whole: false };
}

/**
 * The blocks to render in their groups: the full groups as they are, then one group of the other
 * finished blocks and the open one (left out when empty). The open block stays in its group when
 * it is finished, so its rendering is kept.
 */
export function groupsOf(state: BlockState): (readonly string[])[] {
  if (state.whole) return [[state.text]];
  const open = state.text.slice(state.openFrom);
  const last = open === '' && (state.groups.length > 0 || state.rest.length > 0) ? [...state.rest] : [...state.rest, open];
  return last.length > 0 ? [...state.groups, last] : [...state.groups];
}
