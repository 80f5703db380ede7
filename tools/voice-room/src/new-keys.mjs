#!/usr/bin/env node
// Writes a keys file (one line "KEY: SECRET", readable by its owner only) unless it exists.
//   node src/new-keys.mjs FILE
import fs from 'node:fs';
import { writeNewKeysFile } from './token.mjs';

const file = process.argv[2];
if (!file) {
  process.stderr.write('usage: new-keys.mjs FILE\n');
  process.exit(2);
}
if (!fs.existsSync(file)) writeNewKeysFile(file);
