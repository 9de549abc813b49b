import { render } from '@testing-library/react';
import { AgentIcon, agentIcon, logoHue, logoLetter, ProjectDot, WorkspaceLogo } from '.';

describe('agentIcon', () => {
  it.each([
    ['llama3.1:latest', '/icons/meta-color.svg'],
    ['ollama', '/icons/ollama.svg'],
    ['claude-opus-4-20250514', '/icons/claude-color.svg'],
    ['o3-mini', '/icons/openai.svg'],
    ['Codex', '/icons/openai.svg'],
    ['gemma2', '/icons/gemini-color.svg'],
    ['cursor', '/icons/cursor.svg'],
    ['deepseek-r1', '/icons/deepseek-color.svg'],
    ['phi3', '/icons/microsoft-color.svg'],
    ['qwen2.5', '/icons/qwen-color.svg'],
    ['mistral', '/icons/mistral-color.svg'],
    ['something-else', '/icons/ollama.svg'],
  ])('%s → %s', (name, icon) => {
    expect(agentIcon(name)).toBe(icon);
  });

  it('draws the picture at the size asked with an empty alternative', () => {
    const { container } = render(<AgentIcon name="claude" size={20} />);
    const img = container.querySelector('img')!;
    expect([img.getAttribute('src'), img.getAttribute('width'), img.getAttribute('alt')]).toEqual(['/icons/claude-color.svg', '20', '']);
  });
});

describe('WorkspaceLogo', () => {
  it('takes hue 234 for the id "abc" and wraps the hash as an unsigned 32-bit value', () => {
    expect(logoHue('abc')).toBe(234);
    // A long id overflows 32 bits many times; the result must still be a hue.
    const hue = logoHue('org_01HZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ');
    expect(hue).toBeGreaterThanOrEqual(0);
    expect(hue).toBeLessThan(360);
  });

  it.each([
    ['  analytical', 'A'],
    ['   ', 'W'],
    ['', 'W'],
    ['émile', 'É'],
  ])('letter of %j is %s', (name, letter) => {
    expect(logoLetter(name)).toBe(letter);
  });

  it('is hidden from assistive technology and coloured from the id', () => {
    const { container } = render(<WorkspaceLogo name="x" id="abc" large />);
    const el = container.firstElementChild as HTMLElement;
    expect(el).toHaveAttribute('aria-hidden', 'true');
    expect(el).toHaveClass('ws-logo', 'ws-logo-lg');
    expect(el.style.background).toMatch(/hsl\(234, 55%, 45%\)|rgb/);
  });
});

describe('ProjectDot', () => {
  it('is grey without a colour and shows no letter at size 10', () => {
    const { container } = render(<ProjectDot project={{ name: 'engine', color: null }} />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.style.background).toMatch(/#8a8a93|rgb\(138, 138, 147\)/);
    expect(el.textContent).toBe('');
    expect(el).toHaveAttribute('title', 'engine');
  });

  it.each([
    ['engine', 22, 'E', '12px'],
    ['', 40, '?', '22px'],
  ])('%j at size %i shows %s at font size %s', (name, size, letter, font) => {
    const { container } = render(<ProjectDot project={{ name, color: '#f97316' }} size={size} />);
    const el = container.firstElementChild as HTMLElement;
    expect(el.textContent).toBe(letter);
    expect(el.style.fontSize).toBe(font);
    expect(el.style.width).toBe(`${size}px`);
  });
});
