// A reply that streams in is cut into its top-level Markdown blocks, so that the blocks that are
// finished keep their rendering and only the last one, which may still grow, is parsed again.
import remarkGfm from 'remark-gfm';
import remarkParse from 'remark-parse';
import { unified } from 'unified';

// The same parser and extensions as the renderer's, so that both see the same block boundaries.
const parser = unified().use(remarkParse).use(remarkGfm).freeze();

/** A parsed text, as the renderer takes it in. */
export type Tree = ReturnType<typeof parser.parse>;
type TopBlock = Tree['children'][number];

/**
 * The top-level blocks of `text`, each with where it begins: the start of the line its first
 * character is on. The first block is taken to begin at 0, so that blank lines before it stay
 * with it.
 */
function parseBlocks(text: string): { start: number; node: TopBlock }[] {
  const found: { start: number; node: TopBlock }[] = [];
  for (const node of parser.parse(text).children) {
    const offset = node.position?.start.offset;
    if (offset === undefined) continue;
    found.push({ start: found.length === 0 ? 0 : text.lastIndexOf('\n', offset - 1) + 1, node });
  }
  return found;
}

/** Where each top-level block of `text` begins (see parseBlocks). */
export function blockStarts(text: string): number[] {
  return parseBlocks(text).map((block) => block.start);
}

/**
 * A link or footnote definition changes the blocks before it (a reference becomes a link, the
 * footnotes are numbered and listed at the end), so a text holding one is rendered whole. Every
 * definition holds "]:".
 */
function hasDefinition(text: string, from: number): boolean {
  return text.includes(']:', Math.max(0, from - 1));
}

/** Whether `text` holds a definition, and is therefore rendered as one block. */
export function holdsDefinition(text: string): boolean {
  return hasDefinition(text, 0);
}

/** Whether a last block could still turn into an item of an ordered list: digits alone on a line. */
export function mayJoinBlockBefore(last: string): boolean {
  return /^ {0,3}\d{1,9}$/.test(last);
}

/** How many pieces of finished blocks are drawn as one group: a frame looks at each full group once. */
export const GROUP = 64;

/**
 * A finished block: its text and the tree its cutting parsed, which the renderer takes as it is
 * instead of parsing the text once more.
 */
export interface Piece {
  source: string;
  tree?: Tree;
}

/** How far a streamed text has been cut into finished blocks. */
export interface BlockState {
  /** The text the state was made from. */
  text: string;
  /** The finished blocks in pieces, in groups of GROUP pieces which never change, then the rest. */
  groups: readonly (readonly Piece[])[];
  rest: readonly Piece[];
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
  const blocks = parseBlocks(open);
  const starts = blocks.map((block) => block.start);
  // A last block that is a number alone on its line may yet become an item of the list before it
  // ("2" and then "2."), so that list is not finished while it stands there.
  const keep = mayJoinBlockBefore(open.slice(starts[starts.length - 1])) ? 2 : 1;
  if (starts.length <= keep) return { ...state, text };
  // What follows a finished block cannot change how it parses, so this parse's tree of it is the
  // same as that of its text parsed alone. Its positions count from the open text; no rendering
  // reads them.
  const pieceOf = (from: number, to: number): Piece => ({
    source: open.slice(starts[from], starts[to]),
    tree: { type: 'root', children: blocks.slice(from, to).map((block) => block.node) },
  });
  const done = starts.length - keep;
  // The block that was open keeps its own piece, drawn where it was drawn while open; the other
  // blocks this text finished (many in a burst) are drawn together as one piece, as one rendering
  // of several blocks costs less than one rendering each.
  const finished = done > 1 ? [pieceOf(0, 1), pieceOf(1, done)] : [pieceOf(0, 1)];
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
export function groupsOf(state: BlockState): (readonly Piece[])[] {
  if (state.whole) return [[{ source: state.text }]];
  const open = state.text.slice(state.openFrom);
  const last = open === '' && (state.groups.length > 0 || state.rest.length > 0) ? [...state.rest] : [...state.rest, { source: open }];
  return last.length > 0 ? [...state.groups, last] : [...state.groups];
}
