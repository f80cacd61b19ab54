// What one view asks of another. Views never import each other: each offers here, when the
// page starts, the openers others may call, and a caller asks by what it wants done ("open
// the panel of this device"), not by whose module does it. The list below is every request
// there is; asking for one nobody offers is a bug, and throws.

const offered = new Map(); // request -> fn

const REQUESTS = [
  'panel', // the Devices tab's panel of a device (MAC)
  'edit', // the DMX & network sheet of a device (MAC)
  'identify', // make a device flash, and say so on the Devices tab (MAC)
];

export function offer(request, fn) {
  if (!REQUESTS.includes(request)) throw new Error(`no such request: ${request}`);
  offered.set(request, fn);
}

function ask(request, ...args) {
  const fn = offered.get(request);
  if (!fn) throw new Error(`nothing offers ${request}`);
  return fn(...args);
}

export const openPanel = (mac) => ask('panel', mac);
export const openEdit = (mac) => ask('edit', mac);
export const identify = (mac) => ask('identify', mac);
