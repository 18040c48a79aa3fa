// SPDX-License-Identifier: MIT
// The viewer page: files opened by picker, folder or drop into a grid of
// thumbnails; one file's view (Fit or 1:1, alpha on or off, its header facts
// and check lines, Save as PNG); any image the browser decodes saved as Sun
// Raster. A classic script (a browser runs no ES module from file://); all
// decoding and encoding happens in workers made from worker-source.js.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const grid = $('grid');
  const view = $('view');
  const stage = $('stage');
  const facts = $('facts');
  const problems = $('problems');
  const message = $('message');
  const progress = $('progress');
  const progressText = $('progress-text');
  const status = $('status');
  const alphaBox = $('alpha');
  const savePng = $('save-png');
  const encodePick = $('encode-pick');
  const saveRas = $('save-ras');
  const encodeMessage = $('encode-message');

  const kThumbSide = 160;            // thumbnail pixels a side, at most
  const kViewBandBytes = 256 << 10;  // RGBA a band of the view's decode
  const kMagic = [0x59, 0xa6, 0x6a, 0x95];

  // --- Workers -------------------------------------------------------------

  const workerUrl = URL.createObjectURL(new Blob([tsrasterWorkerSource], { type: 'text/javascript' }));

  class Cancelled extends Error {}

  // A worker running one job at a time, the rest queued. A worker that
  // fails (its 'error' event, or the module giving out) fails its job with a
  // message and is replaced by a new one for the next job.
  class Engine {
    constructor() {
      this.worker = null;
      this.queue = [];
      this.job = null;
      this.next = 1;
    }

    run(request, onMessage = () => {}) {
      return new Promise((resolve, reject) => {
        this.queue.push({ request, onMessage, resolve, reject });
        this.pump();
      });
    }

    pump() {
      if (this.job !== null || this.queue.length === 0) return;
      if (this.worker === null) this.start();
      this.job = this.queue.shift();
      this.job.id = this.next++;
      this.worker.postMessage({ ...this.job.request, id: this.job.id });
    }

    start() {
      const worker = new Worker(workerUrl, { name: 'tsraster' });
      worker.onmessage = (event) => this.message(event.data);
      worker.onerror = (event) => {
        event.preventDefault();
        this.fail(event.message || 'the worker stopped (out of memory?)');
      };
      worker.onmessageerror = () => this.fail('a message from the worker could not be read');
      this.worker = worker;
    }

    stop() {
      if (this.worker !== null) this.worker.terminate();
      this.worker = null;
    }

    message(m) {
      const job = this.job;
      if (job === null || m.id !== job.id) return;
      if (m.kind === 'done' || m.kind === 'error') {
        this.job = null;
        if (m.kind === 'done') job.resolve(m);
        else {
          if (m.fatal) this.stop();
          job.reject(new Error(m.fatal ? `tsras: ${job.request.name ?? 'image'}: the decoder failed: ${m.message}` : m.message));
        }
        this.pump();
        return;
      }
      try {
        job.onMessage(m);
      } catch (e) {
        console.error(e);
      }
    }

    fail(text) {
      const job = this.job;
      this.stop();
      this.job = null;
      if (job !== null) job.reject(new Error(`tsras: ${job.request.name ?? 'image'}: the decoder stopped: ${text}`));
      this.pump();
    }

    // Drops the running job and those waiting (a new view replaces the old).
    cancel() {
      const jobs = [...(this.job ? [this.job] : []), ...this.queue];
      if (this.job !== null) this.stop();
      this.job = null;
      this.queue = [];
      for (const job of jobs) job.reject(new Cancelled('cancelled'));
    }
  }

  const gridEngine = new Engine();  // thumbnails, one file after the other
  const viewEngine = new Engine();  // the view's decode
  const taskEngine = new Engine();  // whole decodes for saving and the test hook, encodes

  // --- Files ---------------------------------------------------------------

  const entries = [];  // {name, file, state, size, width, height, depth, message, alpha, element, ...}
  let current = null;  // the entry in the view
  let waiting = [];    // settled() callers

  function entryNamed(name) {
    const entry = entries.find((e) => e.name === name);
    if (!entry) throw new Error(`tsras: ${name}: no such file open`);
    return entry;
  }

  function settle() {
    updateStatus();
    if (entries.some((e) => e.state === 'loading')) return;
    const callers = waiting;
    waiting = [];
    for (const resolve of callers) resolve();
  }

  function updateStatus() {
    const count = (state) => entries.filter((e) => e.state === state).length;
    if (entries.length === 0) {
      status.textContent = 'No files yet.';
      return;
    }
    const parts = [`${count('ok')} ok`, `${count('damaged')} damaged`, `${count('failed')} failed`];
    const loading = count('loading');
    if (loading > 0) parts.push(`${loading} loading`);
    status.textContent = `${entries.length} file${entries.length === 1 ? '' : 's'}: ${parts.join(', ')}.`;
  }

  const kMarks = { loading: 'loading…', ok: 'ok', damaged: '⚠ damaged', failed: '✖ failed' };

  function tileLabel(entry) {
    const parts = [entry.name, `${entry.size} bytes`];
    if (entry.depth !== undefined) parts.push(`depth ${entry.depth}`);
    parts.push(entry.state === 'loading' ? 'loading' : entry.state);
    return parts.join(', ');
  }

  function renderTile(entry) {
    const li = entry.element;
    li.dataset.state = entry.state;
    li.querySelector('.mark').textContent = kMarks[entry.state];
    li.querySelector('.facts').textContent =
      `${entry.size} bytes` + (entry.depth !== undefined ? `, depth ${entry.depth}` : '') +
      (entry.width !== undefined ? `, ${entry.width} x ${entry.height}` : '');
    li.setAttribute('aria-label', tileLabel(entry));
    li.title = entry.message || entry.path || entry.name;
  }

  function makeTile(entry) {
    const li = document.createElement('li');
    li.tabIndex = 0;
    li.setAttribute('role', 'button');
    li.dataset.name = entry.name;
    const thumb = document.createElement('div');
    thumb.className = 'thumb';
    const canvas = document.createElement('canvas');
    canvas.width = 0;
    canvas.height = 0;
    canvas.setAttribute('role', 'img');
    canvas.setAttribute('aria-label', `${entry.name}, ${entry.size} bytes`);
    thumb.append(canvas);
    const name = document.createElement('div');
    name.className = 'name';
    name.textContent = entry.name;
    const details = document.createElement('div');
    details.className = 'facts';
    const mark = document.createElement('span');
    mark.className = 'mark';
    li.append(thumb, name, details, mark);
    li.addEventListener('click', () => select(entry.name));
    entry.element = li;
    entry.thumb = canvas;
    renderTile(entry);
    return li;
  }

  // Opens `files` (each {file, path}): a tile each, then their thumbnails
  // one after the other. A file opened again replaces the one of its name.
  function openFiles(files) {
    for (const { file, path } of files) {
      const old = entries.findIndex((e) => e.name === file.name);
      const entry = { name: file.name, path, file, state: 'loading', size: file.size, message: '', alpha: undefined };
      const tile = makeTile(entry);
      if (old >= 0) {
        entries[old].element.replaceWith(tile);
        entries[old].stale = true;
        if (current === entries[old]) current = null;
        entries[old] = entry;
      } else {
        entries.push(entry);
        grid.append(tile);
      }
      loadTile(entry);
    }
    updateStatus();
    if (current === null && entries.length > 0) select(entries[0].name);
  }

  async function loadTile(entry) {
    let head = null;
    try {
      const done = await gridEngine.run({ op: 'open', file: entry.file, name: entry.name, thumb: kThumbSide }, (m) => {
        if (m.kind !== 'head') return;
        head = m;
        if (m.info) Object.assign(entry, { width: m.info.width, height: m.info.height, depth: m.info.depth });
        if (!entry.stale) renderTile(entry);
      });
      entry.state = head.check.ok ? 'ok' : 'damaged';
      if (!done.thumb) throw new Error(`tsras: ${entry.name}: no pixels`);
      const { width, height, data } = done.thumb;
      entry.thumb.width = width;
      entry.thumb.height = height;
      entry.thumb.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(data), width, height), 0, 0);
      entry.thumb.setAttribute('aria-label', `${entry.name}, ${entry.size} bytes, ${entry.width} x ${entry.height} pixels`);
    } catch (e) {
      entry.state = 'failed';
      entry.message = e.message;
    }
    if (entry.stale) return;
    renderTile(entry);
    settle();
  }

  // Files in a folder count when they begin with the Sun Raster magic.
  async function isSunRaster(file) {
    if (file.size < 4) return false;
    const head = new Uint8Array(await file.slice(0, 4).arrayBuffer());
    return kMagic.every((b, i) => head[i] === b);
  }

  async function openFromFolder(files) {
    const kept = [];
    for (const item of files) if (await isSunRaster(item.file)) kept.push(item);
    if (kept.length === 0) status.textContent = 'No Sun Raster files in that folder.';
    else openFiles(kept);
  }

  // --- The view ------------------------------------------------------------

  const typeNames = { 0: 'old', 1: 'standard', 2: 'byte-encoded', 3: 'rgb', 4: 'tiff', 5: 'iff' };
  const mapTypeNames = { 0: 'none', 1: 'equal-rgb', 2: 'raw' };

  // The header facts, in the words of `tsras info`.
  function factsText(name, size, info, check) {
    const line = (key, value) => `  ${key.padEnd(13)} ${value}`;
    const out = [name];
    out.push(line('size', `${info.width} x ${info.height}`));
    out.push(line('depth', String(info.depth)));
    out.push(line('type', `${info.type} (${typeNames[info.type] ?? 'unknown'})`));
    out.push(line('compression', info.compression));
    let colormap = `${info.map_type} (${mapTypeNames[info.map_type] ?? 'unknown'}), ${info.map_length} bytes`;
    if (info.map_type === 1) colormap += `, ${Math.floor(info.map_length / 3)} entries`;
    out.push(line('colormap', colormap));
    out.push(line('file size', `${size} bytes`));
    const rowBytes = Math.ceil((info.width * info.depth) / 8);
    out.push(line('row length', `${rowBytes} bytes, ` +
      (rowBytes % 2 === 0 ? 'no pad byte needed (even length)' : `padded to ${rowBytes + 1} bytes`)));
    const stride = rowBytes + (rowBytes % 2);
    out.push(line('pixel data', `${stride * info.height} bytes${info.type === 2 ? ' decoded,' : ''} from offset ${32 + info.map_length}`));
    out.push(line('length field', `${info.length} bytes`));
    const missing = check.problems.find((p) => p.kind === 'rows_missing' || p.kind === 'byte_run_ends_early');
    out.push(line('truncated', missing ? `${missing.have} of ${missing.want} rows missing` : 'no'));
    const trailing = [...check.problems, ...check.notes].find((p) => p.kind === 'trailing_data');
    out.push(line('trailing', `${trailing ? trailing.have : 0} bytes`));
    for (const p of check.problems) out.push(line('problem', p.text));
    for (const n of check.notes) out.push(line('note', n.text));
    return out.join('\n');
  }

  // The lines of `tsras check NAME`.
  function checkLines(name, check) {
    const lines = check.problems.map((p) => `${name}: ${p.text}`);
    for (const n of check.notes) lines.push(`${name}: note: ${n.text}`);
    if (check.ok) lines.push(`${name}: ok`);
    return lines.join('\n');
  }

  let mode = 'fit';

  function layout() {
    const w = view.width;
    const h = view.height;
    stage.className = mode;
    $('fit').setAttribute('aria-pressed', String(mode === 'fit'));
    $('one').setAttribute('aria-pressed', String(mode === 'one'));
    if (w === 0 || h === 0) {
      view.style.width = view.style.height = '0px';
      return;
    }
    if (mode === 'one') {
      // One image pixel a device pixel.
      const ratio = window.devicePixelRatio || 1;
      view.style.width = `${w / ratio}px`;
      view.style.height = `${h / ratio}px`;
      view.style.imageRendering = 'pixelated';
      return;
    }
    // The whole image within the stage's width and the window's height.
    const room = Math.max(1, stage.clientWidth);
    const high = Math.max(100, window.innerHeight - 32);
    const scale = Math.min(room / w, high / h);
    view.style.width = `${w * scale}px`;
    view.style.height = `${h * scale}px`;
    view.style.imageRendering = scale >= 1 ? 'pixelated' : 'auto';
  }

  // The bar follows every band; the words (a live region) change in steps
  // of a tenth, so that a screen reader is not flooded.
  function setProgress(fraction, text) {
    progress.value = fraction;
    if (text !== progressText.textContent) progressText.textContent = text;
  }

  let viewToken = 0;

  // Bands are drawn a few milliseconds' worth at a time, so that input and
  // timers get their turn however fast the worker sends them.
  const bands = [];
  let drawing = false;
  let drained = [];

  function drawBands() {
    const end = performance.now() + 8;
    while (bands.length > 0 && performance.now() < end) bands.shift()();
    if (bands.length > 0) {
      setTimeout(drawBands, 0);
      return;
    }
    drawing = false;
    const callers = drained;
    drained = [];
    for (const resolve of callers) resolve();
  }

  function queueBand(draw) {
    bands.push(draw);
    if (!drawing) {
      drawing = true;
      setTimeout(drawBands, 0);
    }
  }

  // Resolves once every band queued is drawn.
  function bandsDrawn() {
    return drawing ? new Promise((resolve) => drained.push(resolve)) : Promise.resolve();
  }

  // Shows `name` in the view; resolves once it is drawn (or has failed).
  function select(name) {
    const entry = entries.find((e) => e.name === name);
    if (!entry) return Promise.reject(new Error(`tsras: ${name}: no such file open`));
    const token = ++viewToken;
    current = entry;
    for (const e of entries) e.element.setAttribute('aria-current', String(e === entry));
    viewEngine.cancel();
    bands.length = 0;
    message.textContent = '';
    facts.textContent = '';
    problems.textContent = '';
    savePng.disabled = true;
    alphaBox.disabled = true;
    view.width = 0;
    view.height = 0;
    view.setAttribute('aria-label', `${entry.name}, ${entry.size} bytes`);
    layout();
    setProgress(0, `Decoding ${entry.name}…`);
    let context = null;
    let width = 0;
    let height = 0;
    const onMessage = (m) => {
      if (token !== viewToken) return;
      if (m.kind === 'head') {
        facts.textContent = m.info ? factsText(entry.name, m.size, m.info, m.check) : '';
        problems.textContent = checkLines(entry.name, m.check);
        if (m.info) ({ width, height } = m.info);
        alphaBox.disabled = !(m.info && m.info.depth === 32);
        return;
      }
      if (context === null) {
        // Sized at the first band: a header's claim alone allocates nothing.
        view.width = width;
        view.height = height;
        context = view.getContext('2d');
        if (context === null) {
          message.textContent = `tsras: ${entry.name}: a canvas of ${width} x ${height} pixels is more than this browser holds`;
          viewToken++;
          return;
        }
        layout();
        view.setAttribute('aria-label', `${entry.name}, ${entry.size} bytes, ${width} x ${height} pixels`);
      }
      const rows = m.data.byteLength / (width * 4);
      queueBand(() => {
        if (token !== viewToken) return;
        context.putImageData(new ImageData(new Uint8ClampedArray(m.data), width, rows), 0, m.y);
        setProgress((m.y + rows) / height, `${Math.floor(((m.y + rows) * 10) / height) * 10} %`);
      });
    };
    return viewEngine.run({ op: 'open', file: entry.file, name: entry.name, alpha: entry.alpha, bandBytes: kViewBandBytes }, onMessage)
      .then(async (done) => {
        entry.workerMs = done.ms;
        await bandsDrawn();
        if (token !== viewToken) return;
        entry.hasAlpha = done.alpha;
        alphaBox.checked = done.alpha;
        savePng.disabled = false;
        setProgress(1, 'done');
      })
      .catch((e) => {
        if (e instanceof Cancelled || token !== viewToken) return;
        message.textContent = e.message;
        setProgress(0, 'failed');
      });
  }

  // --- Saving --------------------------------------------------------------

  function download(bytes, name, type) {
    const url = URL.createObjectURL(new Blob([bytes], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    a.hidden = true;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  const stem = (name) => name.replace(/\.[^.]*$/, '') || name;

  async function rgba(name) {
    const entry = entryNamed(name);
    const done = await taskEngine.run({ op: 'rgba', file: entry.file, name: entry.name, alpha: entry.alpha });
    return new Uint8Array(done.data);
  }

  async function pngBytes(name) {
    const entry = entryNamed(name);
    const done = await taskEngine.run({ op: 'png', file: entry.file, name: entry.name, alpha: entry.alpha });
    return new Uint8Array(done.bytes);
  }

  // The Sun Raster file of an image the browser decodes: {bytes,
  // translucent} (translucent: read through the canvas, not all opaque).
  async function encoded(file, { depth = 0, rle = false } = {}) {
    const done = await taskEngine.run({ op: 'ras', file, name: file.name ?? 'image', depth: Number(depth), rle: Boolean(rle) });
    return { bytes: new Uint8Array(done.bytes), translucent: done.translucent };
  }

  async function rasBytes(file, options) {
    return (await encoded(file, options)).bytes;
  }

  // The RGBA that saving `file` as Sun Raster starts from.
  async function imageRgba(file) {
    const done = await taskEngine.run({ op: 'image', file, name: file.name ?? 'image' });
    return new Uint8Array(done.data);
  }

  // --- Controls ------------------------------------------------------------

  $('pick').addEventListener('change', (event) => {
    openFiles([...event.target.files].map((file) => ({ file, path: file.name })));
    event.target.value = '';
  });

  const folder = $('pick-folder');
  if (!('webkitdirectory' in folder)) $('folder-label').hidden = true;
  folder.addEventListener('change', (event) => {
    openFromFolder([...event.target.files].map((file) => ({ file, path: file.webkitRelativePath || file.name })));
    event.target.value = '';
  });

  // Every file under a dropped folder, read from its directory entries.
  function readTree(entry, out) {
    if (entry.isFile) return new Promise((resolve) => entry.file((file) => {
      out.push({ file, path: entry.fullPath.replace(/^\//, '') });
      resolve();
    }, () => resolve()));
    const reader = entry.createReader();
    return new Promise((resolve) => {
      const more = () => reader.readEntries(async (batch) => {
        if (batch.length === 0) return resolve();
        for (const child of batch) await readTree(child, out);
        more();
      }, () => resolve());
      more();
    });
  }

  document.addEventListener('dragover', (event) => {
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', (event) => {
    if (event.relatedTarget === null) document.body.classList.remove('dragging');
  });
  document.addEventListener('drop', async (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    const transfer = event.dataTransfer;
    if (!transfer) return;
    // The entries must be taken while the event lasts.
    const files = [];
    const folders = [];
    const items = transfer.items ? [...transfer.items] : [];
    for (const item of items) {
      if (item.kind !== 'file') continue;
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry && entry.isDirectory) folders.push(entry);
      else {
        const file = item.getAsFile();
        if (file) files.push({ file, path: file.name });
      }
    }
    if (items.length === 0) for (const file of transfer.files) files.push({ file, path: file.name });
    if (files.length > 0) openFiles(files);
    for (const entry of folders) {
      const found = [];
      await readTree(entry, found);
      await openFromFolder(found);
    }
  });

  // Arrow keys move between the tiles (up and down by a row of them),
  // Home and End to the first and last; Enter or Space opens one.
  grid.addEventListener('keydown', (event) => {
    const tiles = [...grid.children];
    const at = tiles.indexOf(document.activeElement);
    if (at < 0) return;
    const perRow = Math.max(1, tiles.filter((t) => t.offsetTop === tiles[0].offsetTop).length);
    const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -perRow, ArrowDown: perRow };
    let to = null;
    if (event.key in moves) to = Math.min(tiles.length - 1, Math.max(0, at + moves[event.key]));
    else if (event.key === 'Home') to = 0;
    else if (event.key === 'End') to = tiles.length - 1;
    else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      select(tiles[at].dataset.name);
      return;
    } else return;
    event.preventDefault();
    tiles[to].focus();
  });

  $('fit').addEventListener('click', () => { mode = 'fit'; layout(); });
  $('one').addEventListener('click', () => { mode = 'one'; layout(); });
  window.addEventListener('resize', () => { if (mode === 'fit') layout(); });

  alphaBox.addEventListener('change', () => {
    if (current === null) return;
    current.alpha = alphaBox.checked;
    select(current.name);
  });

  savePng.addEventListener('click', async () => {
    if (current === null) return;
    const entry = current;
    try {
      download(await pngBytes(entry.name), `${stem(entry.name)}.png`, 'image/png');
    } catch (e) {
      message.textContent = e.message;
    }
  });

  encodePick.addEventListener('change', () => {
    saveRas.disabled = encodePick.files.length === 0;
    encodeMessage.textContent = '';
  });
  saveRas.addEventListener('click', async () => {
    const file = encodePick.files[0];
    if (!file) return;
    encodeMessage.textContent = `Encoding ${file.name}…`;
    try {
      const { bytes, translucent } = await encoded(file, { depth: Number($('depth').value), rle: $('rle').checked });
      download(bytes, `${stem(file.name)}.ras`, 'image/x-sun-raster');
      encodeMessage.textContent = `${stem(file.name)}.ras: ${bytes.length} bytes.` + (translucent
        ? ' It has translucent pixels and came through the browser\'s canvas: their colours may have changed,' +
          ' and fully transparent pixels lost theirs.' : '');
    } catch (e) {
      encodeMessage.textContent = e.message;
    }
  });

  // --- The test hook -------------------------------------------------------

  // Each worker loads its module at once, so that the first file waits for none.
  const ready = Promise.all([gridEngine, viewEngine, taskEngine].map((engine) => engine.run({ op: 'load' })))
    .then(() => undefined);

  window.tsrasterPage = {
    ready,
    settled: () => new Promise((resolve) => {
      waiting.push(resolve);
      settle();
    }),
    files: () => entries.map(({ name, state, size, width, height, depth, message: text, workerMs }) =>
      ({ name, state, size, width, height, depth, message: text, workerMs })),
    select,
    rgba,
    pngBytes,
    rasBytes,
    imageRgba,
  };
})();
