// Plugin versions and the merged plugin list of the Plugins dialog.

// One dot-separated part read as the web view reads an integer from the start of a text.
function part(text) {
  const n = parseInt(text, 10);
  return Number.isNaN(n) ? null : n;
}

// -1, 0 or 1. A part that is not a number ends the comparison as equal.
export function compareVersions(a, b) {
  const pa = String(a).split('.');
  const pb = String(b).split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = i < pa.length ? part(pa[i]) : 0;
    const y = i < pb.length ? part(pb[i]) : 0;
    if (x === null || y === null) return 0;
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

export const isInstalled = (e) => typeof e.installed === 'string' && e.installed !== '';

export function offersUpdate(e) {
  return isInstalled(e) && typeof e.latest === 'string' && e.latest !== '' && compareVersions(e.installed, e.latest) < 0;
}

// Registry entries first (a later one of the same name replaces an earlier), then the installed
// plugins merged in by name; sorted by name.
export function mergePlugins(registry, installed) {
  const byName = new Map();
  for (const r of registry) {
    byName.set(r.name, {
      name: r.name, description: r.description ?? '', installed: null,
      latest: r.version ? r.version : null, extensions: [], busy: null,
    });
  }
  for (const p of installed) {
    const e = byName.get(p.name);
    if (e) {
      e.installed = p.version;
      e.extensions = p.extensions ?? [];
      if (!e.description) e.description = p.description ?? '';
    } else {
      byName.set(p.name, {
        name: p.name, description: p.description ?? '', installed: p.version, latest: null,
        extensions: p.extensions ?? [], busy: null,
      });
    }
  }
  return [...byName.values()].sort((x, y) => x.name.localeCompare(y.name));
}

export function filterPlugins(list, search) {
  const q = search.trim().toLowerCase();
  if (!q) return list;
  return list.filter((e) => e.name.toLowerCase().includes(q) || (e.description ?? '').toLowerCase().includes(q)
    || (e.extensions ?? []).some((x) => String(x).toLowerCase().includes(q)));
}
