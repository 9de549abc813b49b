// The four catalogue pages. Their tables are fixed in the front end; nothing here calls the
// desktop or the daemon, and the card buttons are shown without an action. Each page keeps its
// search text and chip only while it is mounted, so coming back starts it afresh.
import { useState, type ReactNode } from 'react';
import { SITE_BASE } from '../settings';
import { Icon, type SymbolName } from '../ui';
import {
  ALL,
  CONNECTORS,
  CONNECTOR_CHIPS,
  filterConnectors,
  filterGateways,
  filterMarketplace,
  GATEWAYS,
  MARKETPLACE_CHIPS,
  MARKETPLACE_SKILLS,
  type CatalogueRow,
} from './data';

/** The product web site's marketplace, opened in the default browser by the shell's link script. */
export const MARKETPLACE_URL = `${SITE_BASE}/marketplace`;

function Search({ value, onChange, placeholder }: { value: string; onChange: (v: string) => void; placeholder: string }) {
  return (
    <div className="filter-row">
      <input className="search-input" type="text" placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />
    </div>
  );
}

function Chips({ chips, chosen, onChoose }: { chips: string[]; chosen: string; onChoose: (c: string) => void }) {
  return (
    <div className="chip-row">
      {chips.map((c) => (
        <button key={c} type="button" className={c === chosen ? 'chip active' : 'chip'} onClick={() => onChoose(c)}>
          {c}
        </button>
      ))}
    </div>
  );
}

/** A button drawn for the catalogue's future actions; it deliberately does nothing yet. */
function InertButton({ symbol, label }: { symbol: SymbolName; label: string }) {
  return (
    <button type="button" className="primary">
      <Icon name={symbol} small />
      {label}
    </button>
  );
}

function Card({ row, second, foot }: { row: CatalogueRow; second: ReactNode; foot: ReactNode }) {
  return (
    <div className="market-card">
      <div className="market-head">
        <img src={row.icon} alt="" width={28} height={28} />
        <div>
          <div className="market-name">{row.name}</div>
          <div className="market-author">{second}</div>
        </div>
      </div>
      <p className="market-desc">{row.description}</p>
      <div className="market-foot">{foot}</div>
    </div>
  );
}

export function MarketplacePage() {
  const [search, setSearch] = useState('');
  const [chip, setChip] = useState(ALL);
  const rows = filterMarketplace(MARKETPLACE_SKILLS, search, chip);
  return (
    <div className="page">
      <div className="page-head">
        <h1>Marketplace</h1>
        <a className="link-btn" href={MARKETPLACE_URL} target="_blank" rel="noopener noreferrer">
          <Icon name="open_in_new" small />
          Browse all
        </a>
      </div>
      <p className="muted">Public registry of Claude Skills. Install once, use in every project.</p>
      <Search value={search} onChange={setSearch} placeholder="Search skills…" />
      <Chips chips={MARKETPLACE_CHIPS} chosen={chip} onChoose={setChip} />
      <div className="card-grid">
        {rows.map((r) => (
          <Card
            key={r.name}
            row={r}
            second={`${r.author} · ${r.installs} installs`}
            foot={
              <>
                <span className="setting-badge">{r.category}</span>
                <InertButton symbol="download" label="Install" />
              </>
            }
          />
        ))}
      </div>
    </div>
  );
}

export function ConnectorsPage() {
  const [search, setSearch] = useState('');
  const [chip, setChip] = useState(ALL);
  const rows = filterConnectors(CONNECTORS, search, chip);
  return (
    <div className="page">
      <h1>Connectors</h1>
      <p className="muted">MCP servers for outbound APIs. Skills call them to read or write external data.</p>
      <Search value={search} onChange={setSearch} placeholder="Search connectors…" />
      <Chips chips={CONNECTOR_CHIPS} chosen={chip} onChoose={setChip} />
      <div className="card-grid">
        {rows.map((r) => (
          <Card key={r.name} row={r} second={r.category} foot={<InertButton symbol="link" label="Connect" />} />
        ))}
      </div>
    </div>
  );
}

export function GatewaysPage() {
  const [search, setSearch] = useState('');
  const rows = filterGateways(GATEWAYS, search);
  return (
    <div className="page">
      <h1>Gateways</h1>
      <p className="muted">Inbound channels. When a message arrives, a matching skill or job fires.</p>
      <Search value={search} onChange={setSearch} placeholder="Search gateways…" />
      <div className="card-grid">
        {rows.map((r) => (
          <Card key={r.name} row={r} second={r.category} foot={<InertButton symbol="power" label="Enable" />} />
        ))}
      </div>
    </div>
  );
}

export function SchedulesPage() {
  return (
    <div className="page">
      <div className="page-head">
        <h1>Schedules</h1>
        <InertButton symbol="add" label="New schedule" />
      </div>
      <p className="muted">Recurring jobs — every firing produces one or more runs.</p>
      <div className="empty-state">
        <p className="muted">No schedules yet.</p>
        <p className="muted">Create a job with a cron trigger to see it here.</p>
      </div>
    </div>
  );
}
