// A new volume from labeled LUNs and stripe groups: which LUNs are free,
// what the volume maker would refuse, and the volume's whole configuration
// dictionary as "writeSettings" takes it ("_newid_" set).
import { number, text } from './api.js';

// Names of volumes, stripe groups and disk types: the characters a
// configuration file reads as one word.
const WORD = /^[A-Za-z0-9_.-]+$/;
export const BLOCK_SIZES = [4096, 8192, 16384, 32768, 65536, 131072, 262144, 524288];

// The labeled LUNs of the settings ("Disks"), each with the volume that
// uses it ('' when free): [{ label, sectors, sectorSize, usedBy }].
export function lunChoices(settings) {
  const usedBy = new Map();
  for (const v of Array.isArray(settings && settings.Volumes) ? settings.Volumes : []) {
    const name = text(v.Name) || text(v._id_).replace(/^Volume_/, '');
    for (const g of Array.isArray(v.StripeGroups) ? v.StripeGroups : []) {
      for (const n of Array.isArray(g.Nodes) ? g.Nodes : []) usedBy.set(text(n.NodeDiskDevice), name);
    }
    for (const d of Array.isArray(v.Disks) ? v.Disks : []) if (!usedBy.has(text(d.Disk))) usedBy.set(text(d.Disk), name);
  }
  const seen = new Set();
  const luns = [];
  for (const d of Array.isArray(settings && settings.Disks) ? settings.Disks : []) {
    const label = text(d.name);
    if (!label || seen.has(label)) continue;
    seen.add(label);
    luns.push({ label, sectors: number(d.size), sectorSize: number(d.sectorSize) || 512, usedBy: usedBy.get(label) || '' });
  }
  return luns.sort((a, b) => a.label.localeCompare(b.label, undefined, { numeric: true }));
}

// Everything the volume maker or the daemon would refuse in form, in words
// ([] when it can be written). form: { name, blockSize, groups: [{ name,
// luns: [label], metadata, journal, exclusive, breadth }] }.
export function volumeProblems(form, settings) {
  const problems = [];
  const name = String(form.name || '');
  const taken = (Array.isArray(settings && settings.Volumes) ? settings.Volumes : [])
    .map((v) => text(v.Name) || text(v._id_).replace(/^Volume_/, ''));
  if (!name) problems.push('The volume needs a name.');
  else if (!WORD.test(name)) problems.push(`"${name}" is not a volume name: letters, digits, "_", "." and "-" only.`);
  else if (taken.some((t) => t.toLowerCase() === name.toLowerCase())) problems.push(`A volume named ${name} exists already.`);
  if (!BLOCK_SIZES.includes(Number(form.blockSize))) problems.push('The block size is a power of two from 4 KiB to 512 KiB.');
  const groups = Array.isArray(form.groups) ? form.groups : [];
  if (!groups.length) problems.push('The volume needs at least one stripe group.');
  const luns = new Map(lunChoices(settings).map((l) => [l.label, l]));
  const names = new Set();
  const placed = new Map();
  for (const g of groups) {
    const gname = String(g.name || '');
    if (!WORD.test(gname)) problems.push(`"${gname}" is not a stripe group name: letters, digits, "_", "." and "-" only.`);
    else if (names.has(gname.toLowerCase())) problems.push(`Two stripe groups are named ${gname}.`);
    names.add(gname.toLowerCase());
    if (!/^[1-9]\d{0,5}$/.test(String(g.breadth))) problems.push(`The stripe breadth of ${gname} is a whole number of blocks from 1.`);
    const chosen = Array.isArray(g.luns) ? g.luns : [];
    if (!chosen.length) problems.push(`Stripe group ${gname} has no LUN.`);
    const sizes = new Set();
    for (const label of chosen) {
      const lun = luns.get(label);
      if (!lun) { problems.push(`No LUN is labeled ${label}.`); continue; }
      if (lun.usedBy) problems.push(`LUN ${label} belongs to volume ${lun.usedBy}.`);
      if (placed.has(label)) problems.push(`LUN ${label} is in both ${placed.get(label)} and ${gname}.`);
      placed.set(label, gname);
      if (!(lun.sectors > 0)) problems.push(`The size of LUN ${label} is not known.`);
      sizes.add(lun.sectorSize);
    }
    if (sizes.size > 1) problems.push(`The LUNs of ${gname} have different sector sizes.`);
  }
  const journals = groups.filter((g) => g.journal).length;
  if (groups.length && journals !== 1) problems.push(journals ? 'Only one stripe group can hold the journal.' : 'One stripe group must hold the journal.');
  if (groups.length && !groups.some((g) => g.metadata)) problems.push('One stripe group at least must hold the metadata.');
  if (groups.length && groups.every((g) => g.exclusive)) problems.push('Every stripe group is exclusive: no group is left for user data.');
  return problems;
}

// The volume's configuration dictionary for a form without problems. Each
// stripe group gets its own disk type, as large as its smallest LUN.
export function newVolume(form, settings) {
  const luns = new Map(lunChoices(settings).map((l) => [l.label, l]));
  const name = String(form.name);
  const groups = form.groups.map((g) => ({ ...g, name: String(g.name), luns: [...g.luns] }));
  const diskTypes = groups.map((g) => {
    const chosen = g.luns.map((l) => luns.get(l));
    const type = `${g.name}Type`;
    return { DiskType: type, Sectors: Math.min(...chosen.map((l) => l.sectors)), SectorSize: chosen[0].sectorSize, _id_: `DiskType_${type}` };
  });
  return {
    _id_: `Volume_${name}`,
    Name: name,
    Globals: { FsBlockSize: Number(form.blockSize), GlobalSuperUser: true },
    DiskTypes: diskTypes,
    Disks: groups.flatMap((g) => g.luns.map((l) => ({ Disk: l, Status: true, Type: `${g.name}Type`, _id_: `Disk_${l}` }))),
    StripeGroups: groups.map((g) => ({
      StripeGroup: g.name,
      Status: true,
      Exclusive: !!g.exclusive,
      Metadata: !!g.metadata,
      Journal: !!g.journal,
      Read: true,
      Write: true,
      StripeBreadth: Number(g.breadth),
      Nodes: g.luns.map((l, i) => ({ _id_: `Node_${l}`, NodeDiskDevice: l, NodeRotationIndex: i })),
      _id_: `StripeGroup_${g.name}`,
    })),
    _newid_: 'YES',
  };
}

// The request's settings for a new volume: the volume, and the computers as
// read (a write reaches the computers listed, and the controllers get the
// new volume's file and their FSM lists).
export function newVolumeSettings(volume, settings) {
  return { Volumes: [volume], Computers: Array.isArray(settings && settings.Computers) ? settings.Computers : [] };
}

// The request's settings that delete a volume (its file and data on every
// computer): its diff marked obsolete, and the computers as read.
export function deleteVolumeSettings(name, settings) {
  return { Volumes: [{ _id_: `Volume_${name}`, _obsoleteid_: 'YES' }], Computers: Array.isArray(settings && settings.Computers) ? settings.Computers : [] };
}
