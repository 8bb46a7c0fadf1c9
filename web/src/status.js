// What the daemon's status numbers and a computer's result mean, in words.
import { number, text } from './api.js';

const MEANINGS = {
  100002: 'a volume configuration file could not be written',
  100003: 'a volume configuration file could not be deleted',
  100004: 'a volume configuration did not parse or a volume change could not be prepared',
  100005: 'there is no connection to the name service',
  100006: 'the computer properties could not be gathered',
  100009: 'the properties could not be sent to the computers',
  100010: 'a volume could not be made',
  100018: 'the shared secret file could not be written',
  100021: 'the labeling tool failed on the label file, so the LUN labels were not changed',
  100022: 'a label could not be removed, or the new labels were not seen',
  100023: 'fsnameservers could not be written',
  100024: 'fsmlist could not be written',
  100025: 'the port mapper (fsmpm) could not be signalled',
  100030: 'the volume configurations differ from this computer\'s',
  100031: 'role.plist could not be written',
  100032: 'fsnameservers could not be deleted',
  100033: 'fsmlist could not be deleted',
  100043: 'saninfo.plist could not be deleted',
  100044: 'saninfo.plist could not be written',
  100045: 'notifications.plist could not be deleted',
  100046: 'notifications.plist could not be written',
  100047: 'the name service\'s disk list could not be read to its end',
  100048: 'a volume is being grown, so no volume change was applied',
  100049: 'the volume\'s configuration is being updated, so its state was not changed',
  100055: 'the settings changed since they were read, so nothing was written',
  100056: 'the volume runs, so it was neither remade nor deleted; stop it first',
};

// "status 100021: the labeling tool failed ..." (or "status N" when unknown).
export function statusText(code) {
  const meaning = MEANINGS[code];
  return meaning ? `status ${code}: ${meaning}` : `status ${code}`;
}

const SESSION = {
  UNREACHABLE_HOST: 'unreachable (no answer on port 311)',
  AUTHENTICATION_FAILED: 'refused the credentials',
  SESSION_UNKNOWN: 'refused the session',
};

// One computer of a fan-out's result: [ok, reason in words]. A read's
// result without properties means the computer was never asked.
export function computerResult(c, done = 'written', read = false) {
  const session = text(c && c.sessionStatus);
  // Newer daemons say why a computer did not take a write.
  const reason = text(c && c.reason);
  if (reason) return [false, reason];
  const status = number(c && c.status);
  if (session) return [false, SESSION[session] || `refused: ${session}`];
  if (Number.isFinite(status) && status !== 0) return [false, statusText(status)];
  // The short form: the computer was never asked.
  if (!c || (read && !c.properties)) return [false, 'not contacted (no credentials)'];
  return [true, done];
}
