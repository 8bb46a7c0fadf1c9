// The daemon's own checks of what a form sends, made before sending, so a
// refusal is named at the field instead of in the daemon's log.

// A LUN label is one word of the label file and an argument of the labeling
// tool: no blank or control character, no leading '-'. Empty leaves an
// unlabeled LUN as it is.
export function labelProblem(label) {
  if (label === '') return '';
  if (label.startsWith('-')) return 'a label may not begin with "-"';
  // eslint-disable-next-line no-control-regex
  if (/[\x00-\x20\x7f]/.test(label)) return 'a label may not hold blanks or control characters';
  return '';
}

// The mail relay: a host name (labels of letters, digits, '-' and '_', at
// most 63 each, 253 in all, one trailing dot allowed) or an IPv6 address.
// Empty means no relay.
export function relayProblem(host) {
  if (host === '') return '';
  if (host.length > 253) return 'a host name has at most 253 characters';
  if (host.includes(':')) return /^[0-9a-fA-F:.]+$/.test(host) && host.split('::').length <= 2 ? '' : 'not an IPv6 address';
  const name = host.length > 1 && host.endsWith('.') ? host.slice(0, -1) : host;
  for (const label of name.split('.')) {
    if (!label) return 'an empty part in the host name';
    if (label.length > 63) return 'a part of the host name is over 63 characters';
    if (!/^[A-Za-z0-9_][A-Za-z0-9_-]*$/.test(label) || label.endsWith('-')) return `"${label}" is not a host name part`;
  }
  return '';
}

// A recipient is one address: no blank, control character or comma, no
// leading '-'.
export function addressProblem(address) {
  if (address === '') return 'an empty address';
  if (address.startsWith('-')) return `"${address}" begins with "-"`;
  // eslint-disable-next-line no-control-regex
  if (/[\x00-\x20\x7f,]/.test(address)) return `"${address}" is not one address`;
  return '';
}

export function priorityProblem(value) {
  return /^\d{1,9}$/.test(String(value).trim()) ? '' : 'a failover priority is a whole number from 0';
}
