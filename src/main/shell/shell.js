// The shell's script interface, run in the page at document start, before its own scripts.
// window.__VS__:
//   invoke(command, args)    -> promise of the JSON reply; rejects with the failure value
//   invokeText(command, text) -> the same with the arguments given as their JSON text, for a page that
//                               makes a large one a slice at a time
//   invokeParts(command, args) -> invoke for a command that answers in parts (see readParts)
//   listen(event, handler)   -> function that stops listening; handler(payload)
//   audioUrl(path)           -> URL through which the page can play a file of the audio cache
//   window.minimize(), .toggleMaximize(), .close(), .isMaximized(), .startDragging()
//   window.onResize(handler), window.onFocus(handler(focused))
//   onDragDrop(handler({type: "enter"|"over"|"drop"|"leave", paths}))
// Elements with the attribute data-vs-drag-region drag the window: with an empty value only a
// press on the element itself, with "deep" a press anywhere inside except on a control. A
// double press toggles maximize.
// The shell fills in the audio base URL. No eval here: the page's content-security policy applies.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.vesmer;
  const listeners = new Map();
  const pending = new Map();
  const audioBase = '@AUDIO_BASE@';
  let lastId = 0;
  // A message too large for one script comes as pieces of its JSON text, then the call that
  // reads them (settleWhole, deliverWhole). They are kept by the id of the request a reply
  // answers (0 for an event's, which come together): a reply's pieces may come ahead of its
  // answer, with other replies and events between them, and are used only by that answer.
  const pieces = new Map();
  // A piece may come as bytes (UTF-8, cut between characters) from the shell's part in the page's
  // process, in a byte array it uses again for the next: decoded at once.
  const decoder = new TextDecoder();

  // Answers come back through settle(), on the same path as the events, so that the page
  // sees replies and events in the order the back end gave them.
  function call(message, args, argsText, parts) {
    return new Promise((resolve, reject) => {
      const id = ++lastId;
      let text;
      try {
        // As JSON text: an object is copied across value by value, which takes seconds for the
        // speaker turns of a long recording. A command's arguments follow on a line of their own
        // (JSON text holds no line feed), so the back end reads them once, as its own record.
        text = JSON.stringify(Object.assign(message, { id }));
        if (argsText === undefined && args !== undefined) argsText = JSON.stringify(args);  // none for a function
        if (args !== undefined || argsText !== undefined) text += '\n' + (argsText === undefined ? '{}' : argsText);
      } catch (e) {
        // A cycle, say: refused here in words, as the shell refuses a message it cannot read.
        reject(`the request for ${message.cmd || message.op} could not be read: ${(e && e.message) || e}`);
        return;
      }
      pending.set(id, { resolve, reject, parts: parts ? replyParts(id) : null });
      post(text, id, message.cmd);
    });
  }

  // A request's text longer than this goes as pieces, one a task, so that no one message holds the
  // shell's main loop for long and the page's own work goes on between them. The requests after it
  // wait in order behind its pieces, but for the job's controls: a Stop goes at the click.
  const PIECE = 1 << 20;
  const AT_ONCE = new Set(['stop', 'quiet', 'job_seen']);
  const outbox = [];
  let sending = false;

  function post(text, id, cmd) {
    if (AT_ONCE.has(cmd) || (!outbox.length && text.length <= PIECE)) {
      handler.postMessage(text);
      return;
    }
    const lineEnd = text.indexOf('\n');
    if (text.length <= PIECE || lineEnd < 0) {
      outbox.push(text);
    } else {
      const args = text.slice(lineEnd + 1);
      for (let at = 0; at < args.length;) {
        let end = Math.min(args.length, at + PIECE);
        // Never between the two halves of a character: each piece must be text of its own.
        const c = args.charCodeAt(end - 1);
        if (end < args.length && c >= 0xD800 && c <= 0xDBFF) end--;
        const part = args.slice(at, end);
        outbox.push(end < args.length ? `{"id":${id},"more":true}\n` + part : text.slice(0, lineEnd + 1) + part);
        at = end;
      }
    }
    if (!sending) {
      sending = true;
      setTimeout(sendNext, 0);
    }
  }

  function sendNext() {
    handler.postMessage(outbox.shift());
    if (outbox.length) setTimeout(sendNext, 0);
    else sending = false;
  }

  function settle(id, ok, value) {
    pieces.delete(id);
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok && p.parts && Array.isArray(value)) {
      const whole = {};
      for (const part of value) addPart(whole, part);
      value = whole;
    }
    if (ok) p.resolve(value); else p.reject(value);
  }

  function piece(id, text) {
    if (id !== 0 && !pending.has(id)) return;  // answered already: nothing will use it
    const p = pending.get(id);
    if (p && p.parts) {
      p.parts.texts.push(text);
      p.parts.count++;
      readParts(p.parts);
      return;
    }
    let got = pieces.get(id);
    if (!got) pieces.set(id, (got = []));
    got.push(text);
  }

  function bytes(id, array, length) {
    piece(id, decoder.decode(array.subarray(0, length)));
  }

  // The pieces sent ahead of an answer that comes whole after all.
  function drop(id) {
    pieces.delete(id);
    const p = pending.get(id);
    if (p && p.parts) p.parts = replyParts(id);
  }

  function taken(id) {
    const got = pieces.get(id) || [];
    pieces.delete(id);
    return got;
  }

  function whole(got, count) {
    if (got.length !== count) throw new Error(`${count - got.length} of its ${count} pieces were lost`);
    return JSON.parse(got.join(''));
  }

  // A reply that cannot be read rejects its request, so that no request waits for it.
  function settleWhole(id, ok, count) {
    if (!pending.has(id)) {
      pieces.delete(id);
      return;
    }
    const parts = pending.get(id).parts;
    if (parts) {
      parts.end = { ok, count };
      readParts(parts);
      return;
    }
    let value;
    try {
      value = whole(taken(id), count);
    } catch (e) {
      settle(id, false, 'the reply could not be read: ' + e);
      return;
    }
    settle(id, ok, value);
  }

  // A reply in parts is a JSON array written one part a line: "[", the parts each on a line of its
  // own (after the first with its comma), "]". Each part is an object; the value is made of them in
  // order, each part's lists added to the same lists of the parts before it, its other members set.
  // The lines are read as the pieces come, a few milliseconds a task, so that a long transcript is
  // never read in one task; the answer comes once they are all read. A reply not so (a rejection,
  // say) is read whole. A large event may come in parts too (a long run's end with its speakers'
  // turns), in longer slices: the end shows once it is read, which in slices of 4 ms took a 3-hour
  // run 2.1 s on a busy machine, in 8 ms 1.6 s. A reply's slices share the page with the open of
  // the transcript it brings, and stay short.
  const PARTS_MS = 4;
  const EVENT_PARTS_MS = 8;
  const channel = new MessageChannel();
  const queued = [];
  channel.port1.onmessage = () => queued.shift()();

  // to.gone(): nothing waits for them any more; to.read(ok, value): what they made, once all are
  // read; to.failed(e): they could not be read.
  function newParts(to, ms = PARTS_MS) {
    return { texts: [], count: 0, lines: [], at: 0, rest: '', array: null, value: {}, end: null, going: false, to, ms };
  }

  function replyParts(id) {
    const parts = newParts({
      gone: () => pending.get(id)?.parts !== parts,  // answered, or its pieces dropped
      read: (ok, value) => settle(id, ok, value),
      failed: (e) => settle(id, false, 'the reply could not be read: ' + e),
    });
    return parts;
  }

  function addPart(into, part) {
    if (!part || typeof part !== 'object' || Array.isArray(part)) throw new Error('a part is no object');
    for (const k of Object.keys(part)) {
      const v = part[k];
      const to = into[k];
      if (Array.isArray(v) && Array.isArray(to)) for (let i = 0; i < v.length; i++) to.push(v[i]);
      else into[k] = v;
    }
  }

  function readParts(parts) {
    if (parts.going) return;
    parts.going = true;
    queued.push(() => readSlice(parts));
    channel.port2.postMessage(null);
  }

  function readSlice(parts) {
    parts.going = false;
    if (parts.to.gone()) return;
    const t0 = performance.now();
    try {
      while (performance.now() - t0 < parts.ms) {
        if (parts.at < parts.lines.length) {
          takeLine(parts, parts.lines[parts.at++]);
        } else if (parts.texts.length) {
          const text = parts.texts.shift();
          if (parts.array === null) parts.array = (parts.rest + text).startsWith('[\n');
          if (!parts.array) {
            parts.rest += text;  // read whole at the end
            continue;
          }
          parts.lines = (parts.rest + text).split('\n');
          parts.rest = parts.lines.pop();
          parts.at = 0;
        } else {
          if (!parts.end) return;
          const { ok, count } = parts.end;
          if (parts.count !== count) throw new Error(`${count - parts.count} of its ${count} pieces were lost`);
          const value = parts.array ? (takeLine(parts, parts.rest), parts.value) : JSON.parse(parts.rest);
          parts.to.read(ok, value);
          return;
        }
      }
    } catch (e) {
      parts.to.failed(e);
      return;
    }
    readParts(parts);
  }

  function takeLine(parts, line) {
    if (line === '[' || line === ']' || line === '') return;
    addPart(parts.value, JSON.parse(line.charCodeAt(0) === 44 ? line.slice(1) : line));  // 44: ','
  }

  function invoke(command, args) {
    return call({ cmd: String(command) }, args === undefined ? {} : args);
  }

  function invokeText(command, text) {
    return call({ cmd: String(command) }, undefined, String(text));
  }

  function invokeParts(command, args) {
    return call({ cmd: String(command) }, args === undefined ? {} : args, undefined, true);
  }

  function op(name) {
    return call({ op: name });
  }

  function listen(event, fn) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    const entry = (payload) => fn(payload);
    set.add(entry);
    return () => set.delete(entry);
  }

  // Called by the shell for every event.
  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const fn of [...set]) {
      try {
        fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
  }

  // An event in parts is read a slice at a time, as a reply in parts is; the events and answers
  // that come after it wait, so that the page still sees them in the order the back end gave them.
  // Its pieces are taken at once: the next event's come while it is read.
  function deliverWhole(event, count) {
    const got = taken(0);
    const failed = (e) => console.error('event ' + event + ' could not be read: ' + e);
    inTurn(() => {
      if (!count || got.length !== count || !got[0].startsWith('[\n')) {
        let payload;
        try {
          payload = whole(got, count);
        } catch (e) {
          failed(e);
          return;
        }
        deliver(event, payload);
      } else {
        holding++;
        const release = () => {
          holding--;
          while (!holding && held.length) held.shift()();
        };
        const parts = newParts({
          gone: () => false,
          read: (ok, value) => {
            deliver(event, value);
            release();
          },
          failed: (e) => {
            failed(e);
            release();
          },
        }, EVENT_PARTS_MS);
        parts.texts = got;
        parts.count = count;
        parts.end = { ok: true, count };
        readParts(parts);
      }
    });
  }

  let holding = 0;
  const held = [];

  function inTurn(fn) {
    if (holding) held.push(fn);
    else fn();
  }

  const inOrder = (fn) => (...args) => {
    if (holding) held.push(() => fn(...args));
    else fn(...args);
  };

  const controlRoles = new Set(['button', 'link', 'checkbox', 'radio', 'switch', 'tab', 'menuitem',
    'menuitemcheckbox', 'menuitemradio', 'option', 'slider', 'spinbutton', 'textbox', 'combobox',
    'searchbox', 'scrollbar', 'treeitem']);

  function isControl(el, region) {
    for (let n = el; n && n !== region; n = n.parentElement) {
      const tag = n.localName;
      if (tag === 'a' || tag === 'button' || tag === 'input' || tag === 'select' ||
          tag === 'textarea' || tag === 'label' || tag === 'summary') return true;
      if (n.hasAttribute('tabindex') && n.tabIndex !== -1) return true;
      if (controlRoles.has(n.getAttribute('role'))) return true;
    }
    return false;
  }

  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-vs-drag-region]');
    if (!region) return;
    if (region.getAttribute('data-vs-drag-region') === 'deep') {
      if (isControl(e.target, region)) return;
    } else if (e.target !== region) {
      return;
    }
    e.preventDefault();
    op(e.detail === 2 ? 'window.toggle_maximize' : 'window.start_dragging').catch(() => {});
  });

  const win = Object.freeze({
    minimize: () => op('window.minimize'),
    toggleMaximize: () => op('window.toggle_maximize'),
    close: () => op('window.close'),
    isMaximized: () => op('window.is_maximized'),
    startDragging: () => op('window.start_dragging'),
    onResize: (fn) => listen('shell:resize', fn),
    onFocus: (fn) => listen('shell:focus', fn),
  });

  Object.defineProperty(window, '__VS__', {
    value: Object.freeze({
      invoke,
      invokeText,
      invokeParts,
      listen,
      audioUrl: (path) => audioBase + encodeURIComponent(String(path)),
      window: win,
      onDragDrop: (fn) => listen('shell:drag', fn),
      deliver: inOrder(deliver),
      settle: inOrder(settle),
      piece,
      bytes,
      drop,
      deliverWhole,
      settleWhole: inOrder(settleWhole),
    }),
  });
})();
