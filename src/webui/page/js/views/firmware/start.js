// The Firmware tab at the page's start: the draw its rollout and sheet ask for.

import { drawFirmware } from './list.js';
import { drawWith } from './model.js';

export function startFirmware() {
  drawWith(drawFirmware);
}
