// A device's own web page, opened through the manager's short-lived proxy so it works from
// a laptop that is not on the lighting network.

import { api } from './state.js';

export async function openDeviceUI(mac) {
  // The tab is opened at once, inside the click, so no pop-up blocker stops it; it is
  // pointed at the proxy once the manager has one.
  const tab = window.open('', '_blank');
  // The device's page gets no handle on this one (it is another site, and not ours).
  if (tab) tab.opener = null;
  try {
    const r = await api('POST', `/api/devices/${encodeURIComponent(mac)}/proxy`);
    if (tab) tab.location.href = r.url;
    else window.open(r.url, '_blank');
  } catch (e) {
    if (tab) tab.close();
    alert(`Could not open the device's page: ${e.message}`);
  }
}
