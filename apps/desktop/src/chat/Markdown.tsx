import { Children, Fragment, isValidElement, memo, useEffect, useRef, useState, type ReactNode } from 'react';
import ReactMarkdown, { defaultUrlTransform, type Components } from 'react-markdown';
import { flushSync } from 'react-dom';
import remarkGfm from 'remark-gfm';
import type { PluggableList, Processor } from 'unified';
import { advanceBlocks, groupsOf, holdsDefinition, initialBlocks, type BlockState, type Piece, type Tree } from './blocks';
import { CopyButton } from './CopyButton';

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
}

interface HastNode {
  type: string;
  tagName?: string;
  value?: string;
  properties?: Record<string, unknown>;
  children?: HastNode[];
}

/**
 * Turns raw HTML in a reply into plain text before rendering: a model's output is not trusted
 * markup, and the user should see exactly what the model wrote.
 */
function remarkHtmlAsText() {
  const walk = (node: MdNode) => {
    if (node.type === 'html') node.type = 'text';
    node.children?.forEach(walk);
  };
  return walk;
}

/** The text of a list item for its checkbox's name: its own words, not those of a list inside it. */
function itemText(node: HastNode): string {
  if (node.type === 'text') return node.value ?? '';
  if (node.tagName === 'ul' || node.tagName === 'ol') return '';
  return (node.children ?? []).map(itemText).join('');
}

/**
 * Gives each task-list checkbox its item's text as its accessible name: the checkbox stands alone
 * in its item, with no label element that a screen reader could read it by.
 */
function rehypeTaskNames() {
  const findBox = (node: HastNode): HastNode | undefined => {
    for (const child of node.children ?? []) {
      if (child.tagName === 'input' && child.properties?.type === 'checkbox') return child;
      if (child.tagName === 'p') return findBox(child);
    }
    return undefined;
  };
  const walk = (node: HastNode) => {
    const classes = node.properties?.className;
    if (node.tagName === 'li' && Array.isArray(classes) && classes.includes('task-list-item')) {
      const box = findBox(node);
      if (box) box.properties = { ...box.properties, ariaLabel: itemText(node).replace(/\s+/g, ' ').trim() || 'Task' };
    }
    node.children?.forEach(walk);
  };
  return walk;
}

/** All text inside a rendered element, concatenated in document order. */
export function extractText(node: ReactNode): string {
  if (node == null || typeof node === 'boolean') return '';
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(extractText).join('');
  if (isValidElement<{ children?: ReactNode }>(node)) return extractText(node.props.children);
  return '';
}

/** The language named by a code element's class ("language-JSON x" gives "json"), or "code". */
export function codeLanguage(className: string | undefined): string {
  const match = /language-(\w+)/.exec(className ?? '');
  return match ? match[1].toLowerCase() : 'code';
}

/** Whether an image address points away from the page's own origin. */
function isOutsideAddress(src: string): boolean {
  try {
    return new URL(src, window.location.href).origin !== window.location.origin;
  } catch {
    return true;
  }
}

const components: Components = {
  a: ({ node: _node, ...props }) => <a {...props} target="_blank" rel="noreferrer noopener" />,
  // Fetching an image from an outside host would tell that host the chat was opened; such images
  // are offered as links instead.
  img: ({ node: _node, src, alt, ...props }) => {
    const address = typeof src === 'string' ? src : '';
    if (address && !isOutsideAddress(address)) return <img src={address} alt={alt} {...props} />;
    return (
      <a href={address} target="_blank" rel="noreferrer noopener">
        {alt || address}
      </a>
    );
  },
  pre: ({ children }) => {
    const code = Children.toArray(children).find(isValidElement) as
      React.ReactElement<{ className?: string; children?: ReactNode }> | undefined;
    const text = extractText(code ?? children);
    return (
      <div className="codeblock">
        <div className="codeblock-head">
          <span className="codeblock-lang">{codeLanguage(code?.props.className)}</span>
          <CopyButton text={text} />
        </div>
        {/* The code scrolls sideways; a keyboard user reaches it to scroll it. */}
        <pre tabIndex={0}>{children}</pre>
      </div>
    );
  },
  // A wide table scrolls sideways inside its box, which the keyboard must be able to reach too.
  table: ({ node: _node, ...props }) => <table {...props} tabIndex={0} />,
};

const remarkPlugins = [remarkGfm, remarkHtmlAsText];
const rehypePlugins = [rehypeTaskNames];

/**
 * Makes the renderer take a tree parsed before instead of parsing its text: the cutting of a
 * streamed reply has already parsed every block it finished.
 */
function remarkGivenTree(this: Processor, tree: Tree) {
  this.parser = () => tree;
}

/**
 * A piece of finished blocks, the open block or a whole text with definitions; drawn again only
 * when its text changes.
 */
const Block = memo(
  function Block({ source, tree }: Piece) {
    const plugins: PluggableList = tree ? [remarkHtmlAsText, [remarkGivenTree, tree]] : remarkPlugins;
    return (
      <ReactMarkdown remarkPlugins={plugins} rehypePlugins={rehypePlugins} urlTransform={defaultUrlTransform} components={components}>
        {source}
      </ReactMarkdown>
    );
  },
  // A tree is its text parsed, so a block whose text stays draws the same with or without one.
  (before, after) => before.source === after.source,
);

/**
 * A group of blocks, each after the line feed the whole text's rendering puts between two blocks.
 * A full group is the same array at every frame and is not looked into again.
 */
const Group = memo(function Group({ blocks, first }: { blocks: readonly Piece[]; first: boolean }) {
  return blocks.map((piece, i) => (
    <Fragment key={i}>
      {(i > 0 || !first) && '\n'}
      <Block source={piece.source} tree={piece.tree} />
    </Fragment>
  ));
});

/**
 * The most new text one frame takes in. A page that could not draw for a while finds a burst of
 * tokens waiting; drawing it in one frame would hold every click for as long, so the burst is
 * shown over the frames that follow instead.
 */
export const FRAME_TEXT = 16384;

/**
 * The part of `text` to draw in this frame, after `before` was drawn (null: nothing yet): all of
 * it, unless it grew by more than `budget`; then `before` and a budget more, never parting the
 * halves of a character. A text that is not the one drawn before, grown, is taken whole.
 */
export function textForFrame(before: string | null, text: string, budget = FRAME_TEXT): string {
  const drawn = before ?? '';
  if (text.length - drawn.length <= budget || !text.startsWith(drawn)) return text;
  const at = drawn.length + budget;
  const code = text.charCodeAt(at - 1);
  return text.slice(0, code >= 0xd800 && code <= 0xdbff ? at - 1 : at);
}

/**
 * A reply rendered as GitHub-flavoured Markdown. A reply that grows keeps the blocks it finished
 * drawn as they are and parses only its last block again, so that a token costs the same however
 * long the reply already is; the page is the same as if the text had been rendered at once.
 *
 * A short text seen first is parsed once, whole. A long one (a reply that had all arrived before
 * its message was first drawn) is cut into blocks a budget at a time like a growing one: parsed
 * whole it would hold the page for one long frame, and the parser's cost per character grows
 * with the length of the text it is given.
 */
export function Markdown({ text }: { text: string }) {
  const state = useRef<BlockState | null>(null);
  const [, nextFrame] = useState(0);
  const before = state.current;
  // A text rendered as one block is parsed whole at every frame: drawn a budget at a time, it
  // would be parsed once per budget instead of once.
  const budget = before?.whole || holdsDefinition(text) ? Infinity : FRAME_TEXT;
  const shown = textForFrame(before?.text ?? null, text, budget);
  if (before) state.current = advanceBlocks(before, shown);
  else state.current = shown === text ? initialBlocks(text) : advanceBlocks(initialBlocks(''), shown);
  const behind = shown.length < text.length;
  useEffect(() => {
    if (!behind) return;
    // Drawn within the frame callback, the next budget is laid out and painted in this frame; an
    // update left to React's own scheduling would wait for the frame after it.
    const frame = requestAnimationFrame(() => flushSync(() => nextFrame((n) => n + 1)));
    return () => cancelAnimationFrame(frame);
  });
  return (
    <div className="md">
      {groupsOf(state.current).map((blocks, i) => (
        <Group key={i} blocks={blocks} first={i === 0} />
      ))}
    </div>
  );
}
