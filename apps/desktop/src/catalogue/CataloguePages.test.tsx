import { fireEvent, render, screen, within } from '@testing-library/react';
import shellLinks from '../../native/src/lib/permissions/page_scripts/shell_links.js?raw';
import { installFakeBridge } from '../test/fakeBridge';
import { ConnectorsPage, GatewaysPage, MARKETPLACE_URL, MarketplacePage, SchedulesPage } from './CataloguePages';
import { CONNECTORS, GATEWAYS, MARKETPLACE_SKILLS } from './data';
import brandMarks from '../../brand-marks.json';
import { SHIPPED_ICONS } from '../test/icons';

const names = () => screen.queryAllByText((_, el) => el?.classList.contains('market-name') ?? false).map((e) => e.textContent);
const search = (placeholder: string, text: string) =>
  fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value: text } });
const chip = (label: string) => fireEvent.click(within(document.querySelector('.chip-row') as HTMLElement).getByText(label));

describe('Marketplace', () => {
  it('shows every skill card in order with author, installs, badge and an Install button', () => {
    render(<MarketplacePage />);
    expect(names()).toEqual(MARKETPLACE_SKILLS.map((s) => s.name));
    const card = screen.getByText('keyword-cluster').closest('.market-card') as HTMLElement;
    expect(within(card).getByText('Community · 980 installs')).toHaveClass('market-author');
    expect(within(card).getByText('Group keywords by topic for content pillars.')).toHaveClass('market-desc');
    expect(within(card).getByText('SEO')).toHaveClass('setting-badge');
    expect(within(card).getByRole('button', { name: /Install/ })).toHaveClass('primary');
    const img = card.querySelector('img')!;
    expect(img).toHaveAttribute('src', '/icons/ahrefs.svg');
    expect(img).toHaveAttribute('alt', '');
    expect([img.width, img.height]).toEqual([28, 28]);
  });

  it.each<[string, string | null, string, string[]]>([
    ['chip SEO alone', 'SEO', '', ['seo-meta', 'keyword-cluster', 'content-audit']],
    ['a search found only in a description, in any case', null, 'ONBOARDING', ['email-sequence']],
    ['chip Social and a search matched by description', 'Social', 'blog', ['social-repurpose']],
    ['a search that names and descriptions share', null, 'draft', ['blog-draft', 'newsletter-draft']],
    ['a search that leaves nothing', 'Paid', 'email', []],
  ])('%s', (_name, chipLabel, text, expected) => {
    render(<MarketplacePage />);
    if (chipLabel) chip(chipLabel);
    search('Search skills…', text);
    expect(names()).toEqual(expected);
  });

  it('draws only the chosen chip as active, starting with All', () => {
    render(<MarketplacePage />);
    const chips = () =>
      Array.from(document.querySelectorAll('.chip')).map((c) => `${c.textContent}${c.classList.contains('active') ? '*' : ''}`);
    expect(chips()).toEqual(['All*', 'Content', 'SEO', 'Paid', 'Email', 'Social']);
    chip('Email');
    expect(chips()).toEqual(['All', 'Content', 'SEO', 'Paid', 'Email*', 'Social']);
    expect(names()).toEqual(['email-sequence', 'newsletter-draft']);
  });

  it('starts afresh with an empty search and All when shown again', () => {
    const { unmount } = render(<MarketplacePage />);
    chip('SEO');
    search('Search skills…', 'meta');
    unmount();
    render(<MarketplacePage />);
    expect(screen.getByPlaceholderText('Search skills…')).toHaveValue('');
    expect(names()).toHaveLength(MARKETPLACE_SKILLS.length);
  });

  it('opens "Browse all" in the default browser through the link script and stays on the page', () => {
    const calls = installFakeBridge({ 'plugin:shell|open': () => null });
    new Function(shellLinks)();
    render(<MarketplacePage />);
    const link = screen.getByRole('link', { name: /Browse all/ });
    expect(link).toHaveAttribute('href', MARKETPLACE_URL);
    expect(MARKETPLACE_URL).toMatch(/^https?:\/\/[^/]+\/marketplace$/);
    expect(link).toHaveAttribute('target', '_blank');
    expect(link.getAttribute('rel')).toContain('noopener');
    const notCancelled = fireEvent.click(link);
    expect(notCancelled).toBe(false);
    expect(calls).toEqual([{ cmd: 'plugin:shell|open', args: { path: MARKETPLACE_URL } }]);
    expect(screen.getByRole('heading', { name: 'Marketplace' })).toBeInTheDocument();
  });
});

describe('Connectors', () => {
  it('shows all 28 connectors with their category line and a Connect button', () => {
    render(<ConnectorsPage />);
    expect(names()).toEqual(CONNECTORS.map((c) => c.name));
    const card = screen.getByText('PostHog').closest('.market-card') as HTMLElement;
    expect(within(card).getByText('Analytics')).toHaveClass('market-author');
    expect(within(card).getByText('Product analytics + session replay.')).toBeInTheDocument();
    expect(
      within(card.querySelector('.market-foot') as HTMLElement)
        .getAllByRole('button')
        .map((b) => b.textContent),
    ).toEqual(['linkConnect']);
  });

  it.each<[string, string | null, string, string[]]>([
    ['a search does not look at descriptions or categories', null, 'analytics', ['Google Analytics']],
    ['chip Commerce', 'Commerce', '', ['Shopify', 'Stripe']],
    ['search ads under All', null, 'ads', ['Google Ads', 'Meta Ads', 'LinkedIn Ads']],
    ['a trailing space is kept', null, 'google ', ['Google Ads', 'Google Analytics', 'Google Sheets']],
    ['chip and search together', 'Paid', 'meta', ['Meta Ads']],
    ['nothing left', 'CRM', 'zzz', []],
  ])('%s', (_name, chipLabel, text, expected) => {
    render(<ConnectorsPage />);
    if (chipLabel) chip(chipLabel);
    search('Search connectors…', text);
    expect(names()).toEqual(expected);
  });
});

describe('Gateways', () => {
  it.each<[string, string[]]>([
    ['', GATEWAYS.map((g) => g.name)],
    ['a', ['WhatsApp', 'Slack', 'Telegram']],
    ['SLACK', ['Slack']],
    ['x', []],
  ])('search %j', (text, expected) => {
    render(<GatewaysPage />);
    search('Search gateways…', text);
    expect(names()).toEqual(expected);
    expect(screen.queryByText(/no results/i)).toBeNull();
  });

  it('has no chips and gives each card the Chat category and an Enable button', () => {
    render(<GatewaysPage />);
    expect(document.querySelector('.chip-row')).toBeNull();
    const card = screen.getByText('Telegram').closest('.market-card') as HTMLElement;
    expect(within(card).getByText('Chat')).toHaveClass('market-author');
    expect(within(card).getByRole('button', { name: /Enable/ })).toBeInTheDocument();
  });
});

describe('Schedules', () => {
  it('shows the empty state under the head row', () => {
    render(<SchedulesPage />);
    expect(screen.getByRole('heading', { name: 'Schedules' })).toBeInTheDocument();
    expect(screen.getByText('Recurring jobs — every firing produces one or more runs.')).toHaveClass('muted');
    const empty = document.querySelector('.empty-state') as HTMLElement;
    expect(
      within(empty)
        .getAllByText(/./)
        .map((p) => p.textContent),
    ).toEqual(['No schedules yet.', 'Create a job with a cron trigger to see it here.']);
  });
});

describe('action buttons', () => {
  it.each<[string, () => React.ReactElement, string]>([
    ['Install', () => <MarketplacePage />, 'Install'],
    ['Connect', () => <ConnectorsPage />, 'Connect'],
    ['Enable', () => <GatewaysPage />, 'Enable'],
    ['New schedule', () => <SchedulesPage />, 'New schedule'],
  ])('%s changes nothing and calls nothing', (_name, page, label) => {
    const calls = installFakeBridge({});
    render(page());
    const before = document.body.innerHTML;
    fireEvent.click(screen.getAllByRole('button', { name: new RegExp(label) })[0]);
    expect(document.body.innerHTML).toBe(before);
    expect(calls).toEqual([]);
  });
});

describe('catalogue pictures', () => {
  // A missing file shows as a broken image on the card, so every path must be one we ship: a mark
  // the build copies from an icon package, or one of our own in public/icons.
  const own = Object.keys(import.meta.glob('../../public/icons/*.svg', { query: '?raw', eager: true })).map((p) =>
    p.replace('../../public', ''),
  );
  const marks = brandMarks.marks as Record<string, { from: string }>;
  it.each([...MARKETPLACE_SKILLS, ...CONNECTORS, ...GATEWAYS].map((r) => [r.name, r.icon]))('%s uses %s', (_name, icon) => {
    const name = /^\/icons\/(.+)\.svg$/.exec(icon)?.[1] ?? '';
    expect([...SHIPPED_ICONS]).toContain(icon);
    expect(own.includes(icon)).toBe(marks[name]?.from === 'own');
  });
});
