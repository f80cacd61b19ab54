// The Groups tab at the page's start: its draw, and the changes it follows (the patch table
// holds its blocks; the groups are its cards).

import { watch } from '../../state.js';
import { drawGroups } from './cards.js';
import { drawWith, scheduleGroups } from './model.js';

export function startGroups() {
  drawWith(drawGroups);
  watch('table', scheduleGroups);
  watch('groups', scheduleGroups);
}
