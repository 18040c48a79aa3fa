// SPDX-License-Identifier: MIT
// The page: a picked file's header facts and problems (as `tsras info` and
// `tsras check` give them), then its pixels on the canvas at 1:1.
import * as tsraster from './tsraster.mjs';

const facts = document.getElementById('facts');
const canvas = document.getElementById('view');

function describe(name, info, check) {
  const lines = [
    `${name}`,
    `  size          ${info.width} x ${info.height}`,
    `  depth         ${info.depth}`,
    `  type          ${info.type}`,
    `  compression   ${info.compression}`,
    `  map type      ${info.map_type}, ${info.map_length} bytes`,
  ];
  for (const p of check.problems) lines.push(`${name}: ${p.text}`);
  for (const n of check.notes) lines.push(`${name}: note: ${n.text}`);
  if (check.ok) lines.push(`${name}: ok`);
  return lines.join('\n');
}

async function show(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  try {
    const check = tsraster.check(bytes, { name: file.name });
    facts.textContent = describe(file.name, tsraster.info(bytes, { name: file.name }), check);
    const image = tsraster.decode(bytes, { name: file.name, allowTruncated: true });
    canvas.width = image.width;
    canvas.height = image.height;
    canvas.setAttribute('aria-label', `${file.name}, ${image.width} x ${image.height} pixels`);
    canvas.getContext('2d').putImageData(new ImageData(image.data, image.width, image.height), 0, 0);
  } catch (e) {
    facts.textContent = e.message;
  }
}

await tsraster.load();
document.getElementById('pick').addEventListener('change', (event) => {
  const [file] = event.target.files;
  if (file) show(file);
});
