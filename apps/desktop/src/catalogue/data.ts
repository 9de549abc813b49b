// The fixed catalogues behind the Marketplace, Connectors and Gateways pages, in display order.
// Icons are pictures under /icons/; install counts are display text, not numbers.

export interface CatalogueRow {
  name: string;
  icon: string;
  description: string;
  category: string;
}

export interface MarketplaceSkill extends CatalogueRow {
  author: string;
  installs: string;
}

const skill = (name: string, description: string, category: string, author: string, installs: string, icon: string): MarketplaceSkill => ({
  name,
  description,
  category,
  author,
  installs,
  icon: `/icons/${icon}.svg`,
});

const row = (name: string, description: string, category: string, icon: string): CatalogueRow => ({
  name,
  description,
  category,
  icon: `/icons/${icon}.svg`,
});

export const MARKETPLACE_SKILLS: MarketplaceSkill[] = [
  skill('blog-outline', 'Generate structured blog outlines from a topic and brief.', 'Content', 'Lumox', '4.2k', 'claude-color'),
  skill('blog-draft', 'Turn an outline into a long-form draft with section headers.', 'Content', 'Lumox', '3.8k', 'claude-color'),
  skill('seo-meta', 'Generate SEO titles, descriptions, and keywords for a page.', 'SEO', 'Lumox', '2.5k', 'semrush'),
  skill('ad-copy', 'Google Ads & Meta Ads copy in 5 variants per product.', 'Paid', 'Lumox', '1.9k', 'google-ads'),
  skill('email-sequence', 'Welcome, onboarding, and lifecycle email sequences.', 'Email', 'Lumox', '1.6k', 'mailchimp'),
  skill('social-repurpose', 'Turn a blog or podcast into tweet / LinkedIn / IG posts.', 'Social', 'Community', '1.4k', 'linkedin'),
  skill('landing-page', 'Full landing page copy from a product brief + ICP.', 'Content', 'Community', '1.1k', 'webflow'),
  skill('keyword-cluster', 'Group keywords by topic for content pillars.', 'SEO', 'Community', '980', 'ahrefs'),
  skill('content-audit', 'Audit existing pages for SEO + engagement gaps.', 'SEO', 'Lumox', '750', 'moz'),
  skill('newsletter-draft', 'Weekly newsletter from a curated links list.', 'Email', 'Community', '620', 'klaviyo'),
];

export const CONNECTORS: CatalogueRow[] = [
  row('Google Ads', 'Campaigns, keywords, performance.', 'Paid', 'google-ads'),
  row('Meta Ads', 'Facebook & Instagram ads.', 'Paid', 'meta-color'),
  row('LinkedIn Ads', 'B2B paid social.', 'Paid', 'linkedin'),
  row('HubSpot', 'CRM, marketing hub, contacts.', 'CRM', 'api'),
  row('Salesforce', 'CRM data and leads.', 'CRM', 'salesforce'),
  row('Mailchimp', 'Email campaigns and lists.', 'Email', 'mailchimp'),
  row('Klaviyo', 'Lifecycle email + SMS.', 'Email', 'klaviyo'),
  row('Google Analytics', 'Traffic, conversions, events.', 'Analytics', 'google-analytics'),
  row('Amplitude', 'Product analytics.', 'Analytics', 'amplitude'),
  row('Mixpanel', 'Event analytics.', 'Analytics', 'mixpanel'),
  row('PostHog', 'Product analytics + session replay.', 'Analytics', 'posthog'),
  row('Semrush', 'SEO keyword + competitor data.', 'SEO', 'semrush'),
  row('Ahrefs', 'Backlinks + keyword research.', 'SEO', 'ahrefs'),
  row('Moz', 'Domain authority + SEO metrics.', 'SEO', 'moz'),
  row('Webflow', 'Publish pages and CMS content.', 'CMS', 'webflow'),
  row('Notion', 'Docs, databases, knowledge.', 'CMS', 'notion'),
  row('WordPress', 'Blog publishing.', 'CMS', 'wordpress'),
  row('Shopify', 'Products, orders, customers.', 'Commerce', 'shopify'),
  row('Stripe', 'Revenue, subscriptions, customers.', 'Commerce', 'api'),
  row('Google Sheets', 'Read/write spreadsheet data.', 'Data', 'google-sheet'),
  row('Airtable', 'Relational sheets + forms.', 'Data', 'airtable'),
  row('BigQuery', 'Analytics warehouse.', 'Data', 'bigquery'),
  row('Snowflake', 'Cloud data warehouse.', 'Data', 'snowflake'),
  row('Zapier', 'Trigger Zaps from skills.', 'Automation', 'zapier'),
  row('n8n', 'Self-hosted workflow automation.', 'Automation', 'n8n-color'),
  row('Make', 'Visual automation.', 'Automation', 'make-color'),
  row('Linear', 'Issues, projects, cycles.', 'Productivity', 'linear'),
  row('GitHub', 'Repos, issues, PRs, actions.', 'Productivity', 'github'),
];

export const GATEWAYS: CatalogueRow[] = [
  row('WhatsApp', 'Trigger agents from incoming WhatsApp messages.', 'Chat', 'api'),
  row('Slack', 'Listen to channels, DMs, threads.', 'Chat', 'slack'),
  row('Telegram', 'Trigger from Telegram bot messages.', 'Chat', 'api'),
];

export const ALL = 'All';

export const MARKETPLACE_CHIPS = [ALL, 'Content', 'SEO', 'Paid', 'Email', 'Social'];

export const CONNECTOR_CHIPS = [ALL, 'Paid', 'CRM', 'Email', 'Analytics', 'SEO', 'CMS', 'Commerce', 'Data', 'Automation', 'Productivity'];

// The search compares in lower case and deliberately keeps the text untrimmed, so a trailing
// space narrows the match ("google " finds only names with a word after "Google").
const inCategory = (r: CatalogueRow, chip: string) => chip === ALL || r.category === chip;
const has = (text: string, q: string) => text.toLowerCase().includes(q);

export function filterMarketplace(rows: MarketplaceSkill[], search: string, chip: string): MarketplaceSkill[] {
  const q = search.toLowerCase();
  return rows.filter((r) => inCategory(r, chip) && (q === '' || has(r.name, q) || has(r.description, q)));
}

/** Connectors are found by name only: descriptions and categories are not searched. */
export function filterConnectors(rows: CatalogueRow[], search: string, chip: string): CatalogueRow[] {
  const q = search.toLowerCase();
  return rows.filter((r) => inCategory(r, chip) && (q === '' || has(r.name, q)));
}

export function filterGateways(rows: CatalogueRow[], search: string): CatalogueRow[] {
  const q = search.toLowerCase();
  return rows.filter((r) => q === '' || has(r.name, q));
}
