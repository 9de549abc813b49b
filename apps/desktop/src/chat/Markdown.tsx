import { Children, isValidElement, type ReactNode } from 'react';
import ReactMarkdown, { defaultUrlTransform, type Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { CopyButton } from './CopyButton';

interface MdNode {
  type: string;
  value?: string;
  children?: MdNode[];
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
      | React.ReactElement<{ className?: string; children?: ReactNode }>
      | undefined;
    const text = extractText(code ?? children);
    return (
      <div className="codeblock">
        <div className="codeblock-head">
          <span className="codeblock-lang">{codeLanguage(code?.props.className)}</span>
          <CopyButton text={text} />
        </div>
        <pre>{children}</pre>
      </div>
    );
  },
};

/** A reply rendered as GitHub-flavoured Markdown. */
export function Markdown({ text }: { text: string }) {
  return (
    <div className="md">
      <ReactMarkdown remarkPlugins={[remarkGfm, remarkHtmlAsText]} urlTransform={defaultUrlTransform} components={components}>
        {text}
      </ReactMarkdown>
    </div>
  );
}
