// Sample mode: stands in for the desktop shell's bridge when the page is
// opened in an ordinary browser, so the window can be designed and reviewed
// without the app or the background service. The page's query chooses the
// case (?sample=first|branch|server|down|outdated|unreachable|paused),
// the platform (?os=darwin|windows) and whether a Remote Desktop client is
// installed (?noclient=1). Nothing here ever changes: every State answer is
// the same snapshot, and no "state" events are sent.

const SAMPLE_CODE = 'HX29-TBLC';
const CASES = ['first', 'branch', 'server', 'down', 'outdated', 'unreachable', 'paused'];
const loadedAt = new Date().toISOString();

const query = new URLSearchParams(globalThis.location ? location.search : '');
const sampleCase = CASES.includes(query.get('sample')) ? query.get('sample') : 'branch';
const os = query.get('os') === 'windows' ? 'windows' : 'darwin';
const remoteClient = !query.get('noclient');

function machine(name, role, online, ip, extra = {}) {
  return { name, role, online, ip, os: role === 'server' ? 'windows' : 'darwin',
    joined: true, paused: false, you: false, ...extra };
}

// The first business's network as its portal describes it; `youName` marks
// which of its computers this device is.
function harbourMachines(youName) {
  return [
    machine('Head office PC', 'server', true, '100.64.0.1'),
    machine('Quay Street', 'branch', true, '100.64.0.4', { os: 'windows' }),
    machine('Old Town', 'branch', false, '100.64.0.5', { os: 'windows', paused: true }),
    machine('Mac branch', 'branch', true, '100.64.0.7'),
    machine('Market Square', 'branch', false, '', { os: 'windows', joined: false }),
  ].map((m) => ({ ...m, you: m.name === youName }));
}

function membership(fields) {
  return {
    role: 'branch', hostname: 'tessaroute-mac-branch', portalUrl: '', joinedAt: loadedAt,
    paused: false, ...fields,
  };
}

function firstBranch() {
  return membership({
    id: 'HARBOUR-PHARMACY-4', businessId: 'HARBOUR-PHARMACY', businessName: 'Harbour Pharmacy',
    siteName: 'Mac branch',
    config: { ports: [3389], serverAddress: '100.64.0.1', serverName: 'Head office PC',
      serverOnline: true, machines: harbourMachines('Mac branch') },
    localHost: '127.0.0.1', rdpAddress: '127.0.0.1:13389',
    status: { phase: 'online', ip: '100.64.0.7', serverReachable: true, lastHeartbeat: loadedAt,
      forwards: [{ listen: '127.0.0.1:13389', target: '100.64.0.1:3389' }],
      checks: [{ name: 'Remote Desktop port reachable on the main server', ok: true }],
      setupRunning: false },
  });
}

function secondBranch() {
  return membership({
    id: 'ALDER-FINCH-2', businessId: 'ALDER-FINCH', businessName: 'Alder & Finch Opticians',
    siteName: 'Mac branch', hostname: 'tessaroute-alder-mac',
    config: { ports: [3389], serverAddress: '', serverName: 'Alder office PC', serverOnline: false,
      machines: [
        machine('Alder office PC', 'server', false, ''),
        machine('Mac branch', 'branch', true, '100.71.3.2', { you: true }),
      ] },
    localHost: '127.0.0.3', rdpAddress: '127.0.0.3:13389',
    status: { phase: 'online', ip: '100.71.3.2', lastHeartbeat: loadedAt, setupRunning: false },
  });
}

function mainServer() {
  return membership({
    id: 'HARBOUR-PHARMACY-1', businessId: 'HARBOUR-PHARMACY', businessName: 'Harbour Pharmacy',
    siteName: 'Head office PC', role: 'server', hostname: 'tessaroute-head-office',
    config: { ports: [3389], serverAddress: '100.64.0.1', serverName: 'Head office PC',
      serverOnline: true, machines: harbourMachines('Head office PC') },
    status: { phase: 'online', ip: '100.64.0.1', lastHeartbeat: loadedAt, setupRunning: false,
      checks: [
        { name: 'Windows edition', ok: true,
          info: 'Windows 11 Home: fine for testing, use Pro or Server for customers' },
        { name: 'Remote Desktop listening on port 3389', ok: true },
        { name: 'Branch users may sign in with Remote Desktop', ok: false,
          info: 'No branch logins yet. Add one with Add-BranchUser.ps1' },
      ] },
  });
}

function caseData(name) {
  switch (name) {
    case 'first': return { memberships: [] };
    case 'server': return { memberships: [mainServer()] };
    case 'down': return { running: false };
    case 'outdated': return { memberships: [firstBranch()], version: '0.1.0' };
    case 'unreachable': {
      const m = firstBranch();
      m.status.serverReachable = false;
      return { memberships: [m] };
    }
    case 'paused': {
      const m = firstBranch();
      m.paused = true;
      m.status = { phase: 'paused', lastHeartbeat: loadedAt, setupRunning: false };
      return { memberships: [m, secondBranch()] };
    }
    default: return { memberships: [firstBranch(), secondBranch()] };
  }
}

function buildSnapshot() {
  const c = caseData(sampleCase);
  const running = c.running !== false;
  const version = c.version || '0.2.0';
  const snap = {
    appVersion: '0.2.0',
    platform: os,
    serviceRunning: running,
    serviceVersion: running ? version : '',
    serviceOutdated: running && Boolean(c.version),
    remoteClient,
  };
  if (running) {
    snap.service = {
      version, os,
      deviceName: os === 'darwin' ? 'Harbour-MacBook-Air.local' : 'FRONTDESK-PC',
      defaultPortal: '',
      memberships: c.memberships,
    };
  }
  return snap;
}

const snapshot = buildSnapshot();
const copy = (v) => JSON.parse(JSON.stringify(v));
const after = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function call(method, ...args) {
  switch (method) {
    case 'State':
      return copy(snapshot);
    case 'DeviceName':
      return snapshot.service ? snapshot.service.deviceName.replace(/\.local$/, '') : 'MacBook';
    case 'LaunchAtLogin':
      return true;
    case 'Join':
      await after(800);
      if (args[1] !== SAMPLE_CODE) {
        throw new Error("That device code isn't valid or has expired. Ask for a new one in the portal.");
      }
      return firstBranch();
    default:
      await after(400);
      return null;
  }
}

// The sample sends no events; the listener is accepted and never called.
export function on(eventName, handler) {
  void eventName;
  void handler;
}
