// The About mascot: the voxel budgie of MASCOT drawn with WebGL 2. It draws only while something
// moves, and nothing while hidden.
'use strict';

// eslint-disable-next-line no-unused-vars
function drawMascot(stage, canvas, opts = {}) {
  const gl = canvas.getContext('webgl2', { antialias: true, alpha: true, premultipliedAlpha: true,
    powerPreference: 'low-power' });
  if (!gl) return null;

  const DEG = Math.PI / 180;
  const FOV = 24 * DEG, HOME_PITCH = 7 * DEG, PITCH_MIN = -6 * DEG, PITCH_MAX = 48 * DEG;
  const DRAG_PITCH_MIN = -13 * DEG, DRAG_PITCH_MAX = 41 * DEG;
  const TURN_MS = 3800, TURN_DELAY = 350, HOP_MS = 520, TALK_MS = 1400, BAR_STEP = 85;
  const HOME_WAIT = 4500, TAU = Math.PI * 2;
  const restYaw = (opts.yaw || 0) * DEG;
  const reduced = matchMedia('(prefers-reduced-motion: reduce)');
  const dark = matchMedia('(prefers-color-scheme: dark)');
  const M = MASCOT;

  // ---- meshes ----------------------------------------------------------------------------------

  function cells(chunk) {
    const d = chunk.d;
    const out = new Uint8Array(d[0] * d[1] * d[2]);
    let at = 0;
    for (let i = 0; i < chunk.runs.length; i += 2) {
      const n = chunk.runs[i], v = chunk.runs[i + 1];
      if (v) out.fill(v, at, at + n);
      at += n;
    }
    return out;
  }

  const FACES = [
    [[1, 0, 0], [0, 1, 0], [0, 0, 1]], [[-1, 0, 0], [0, 0, 1], [0, 1, 0]],
    [[0, 1, 0], [0, 0, 1], [1, 0, 0]], [[0, -1, 0], [1, 0, 0], [0, 0, 1]],
    [[0, 0, 1], [1, 0, 0], [0, 1, 0]], [[0, 0, -1], [0, 1, 0], [1, 0, 0]],
  ];

  function meshGrid(chunk, grid) {
    const [dx, dy, dz] = chunk.d, o = chunk.o;
    const solid = (x, y, z) => x >= 0 && y >= 0 && z >= 0 && x < dx && y < dy && z < dz &&
      grid[x * dy * dz + y * dz + z] !== 0 ? 1 : 0;
    const verts = [], idx = [];
    let count = 0;
    for (let x = 0; x < dx; x++) for (let y = 0; y < dy; y++) for (let z = 0; z < dz; z++) {
      const v = grid[x * dy * dz + y * dz + z];
      if (!v) continue;
      const jitter = (Math.imul(x, 73856093) ^ Math.imul(y, 19349663) ^ Math.imul(z, 83492791)) & 255;
      const col = M.palette[v];
      for (let f = 0; f < 6; f++) {
        const [n, u, w] = FACES[f];
        const nx = x + n[0], ny = y + n[1], nz = z + n[2];
        if (solid(nx, ny, nz)) continue;
        const bx = x + Math.max(n[0], 0), by = y + Math.max(n[1], 0), bz = z + Math.max(n[2], 0);
        const open = [];
        for (let k = 0; k < 4; k++) {
          const a = k === 1 || k === 2 ? 1 : 0, b = k >= 2 ? 1 : 0;
          const su = a ? 1 : -1, sv = b ? 1 : -1;
          const s1 = solid(nx + su * u[0], ny + su * u[1], nz + su * u[2]);
          const s2 = solid(nx + sv * w[0], ny + sv * w[1], nz + sv * w[2]);
          const c = solid(nx + su * u[0] + sv * w[0], ny + su * u[1] + sv * w[1], nz + su * u[2] + sv * w[2]);
          open.push(s1 && s2 ? 0 : 3 - (s1 + s2 + c));
          verts.push([o[0] + bx + a * u[0] + b * w[0], o[1] + by + a * u[1] + b * w[1], o[2] + bz + a * u[2] + b * w[2],
            f, open[k], jitter, col]);
        }
        if (open[0] + open[2] > open[1] + open[3]) idx.push(count + 1, count + 2, count + 3, count + 1, count + 3, count);
        else idx.push(count, count + 1, count + 2, count, count + 2, count + 3);
        count += 4;
      }
    }
    const buf = new ArrayBuffer(verts.length * 20);
    const fv = new Float32Array(buf), bv = new Uint8Array(buf);
    verts.forEach((p, i) => {
      fv.set([p[0], p[1], p[2]], i * 5);
      bv.set([p[3], p[4], p[5], 0, p[6][0], p[6][1], p[6][2], 0], i * 20 + 12);
    });
    return { data: buf, index: new Uint32Array(idx) };
  }

  // ---- GL --------------------------------------------------------------------------------------

  function shader(type, src) {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    return s;
  }

  function program(vs, fs) {
    const p = gl.createProgram();
    gl.attachShader(p, shader(gl.VERTEX_SHADER, vs));
    gl.attachShader(p, shader(gl.FRAGMENT_SHADER, fs));
    gl.linkProgram(p);
    if (!gl.getProgramParameter(p, gl.LINK_STATUS)) throw new Error(gl.getProgramInfoLog(p) || 'shader');
    return p;
  }

  const voxel = program(`#version 300 es
    layout(location = 0) in vec3 pos; layout(location = 1) in vec4 info; layout(location = 2) in vec4 col;
    uniform mat4 proj, view; uniform vec3 lift;
    out vec3 vn; out vec3 vc; out float vo; out float vj;
    const vec3 N[6] = vec3[6](vec3(1,0,0), vec3(-1,0,0), vec3(0,1,0), vec3(0,-1,0), vec3(0,0,1), vec3(0,0,-1));
    void main() {
      int f = int(info.x * 255.0 + 0.5);
      vn = mat3(view) * N[f]; vc = col.rgb; vo = info.y * 255.0; vj = info.z;
      gl_Position = proj * view * vec4(pos + lift, 1.0);
    }`, `#version 300 es
    precision mediump float;
    in vec3 vn; in vec3 vc; in float vo; in float vj; uniform float jit; out vec4 o;
    void main() {
      vec3 n = normalize(vn);
      vec3 c = vc * (1.0 + (vj - 0.5) * jit);
      float key = max(dot(n, normalize(vec3(-0.5, 0.72, 0.62))), 0.0);
      float fill = max(dot(n, normalize(vec3(0.78, 0.12, 0.3))), 0.0);
      vec3 amb = mix(vec3(0.62, 0.68, 0.82), vec3(0.88, 0.90, 0.96), n.y * 0.5 + 0.5);
      float occ = mix(0.60, 1.0, smoothstep(0.0, 1.0, vo / 3.0));
      vec3 light = amb * 0.80 + vec3(1.0, 0.97, 0.90) * key * 0.52 + vec3(0.72, 0.82, 1.0) * fill * 0.14;
      o = vec4(min(c * light * occ * 1.10, vec3(1.0)), 1.0);
    }`);
  const shadow = program(`#version 300 es
    layout(location = 0) in vec2 xz; uniform mat4 proj, view; out vec2 p;
    void main() { p = xz; gl_Position = proj * view * vec4(xz.x, 0.04, xz.y, 1.0); }`, `#version 300 es
    precision mediump float;
    in vec2 p; uniform vec4 ground; uniform vec4 colour; uniform float strength; out vec4 o;
    void main() {
      float d = length((p - ground.xy) / ground.zw);
      o = colour * (smoothstep(1.0, 0.15, d) * strength);
    }`);
  const U = (p, names) => Object.fromEntries(names.map((n) => [n, gl.getUniformLocation(p, n)]));
  const uv = U(voxel, ['proj', 'view', 'lift', 'jit']);
  const us = U(shadow, ['proj', 'view', 'ground', 'colour', 'strength']);

  function upload(mesh, old) {
    const m = old || { vao: gl.createVertexArray(), vb: gl.createBuffer(), ib: gl.createBuffer() };
    gl.bindVertexArray(m.vao);
    gl.bindBuffer(gl.ARRAY_BUFFER, m.vb);
    gl.bufferData(gl.ARRAY_BUFFER, mesh.data, gl.STATIC_DRAW);
    gl.bindBuffer(gl.ELEMENT_ARRAY_BUFFER, m.ib);
    gl.bufferData(gl.ELEMENT_ARRAY_BUFFER, mesh.index, gl.STATIC_DRAW);
    if (!old) {
      gl.enableVertexAttribArray(0);
      gl.vertexAttribPointer(0, 3, gl.FLOAT, false, 20, 0);
      gl.enableVertexAttribArray(1);
      gl.vertexAttribPointer(1, 4, gl.UNSIGNED_BYTE, true, 20, 12);
      gl.enableVertexAttribArray(2);
      gl.vertexAttribPointer(2, 4, gl.UNSIGNED_BYTE, true, 20, 16);
    }
    m.count = mesh.index.length;
    gl.bindVertexArray(null);
    return m;
  }

  const bird = upload(meshGrid(M.chunks.bird, cells(M.chunks.bird)));
  const props = upload(meshGrid(M.chunks.props, cells(M.chunks.props)));
  const bubbleCells = cells(M.chunks.bubble);
  let bubble = null;
  let barsNow = null;

  function setBars(heights) {
    if (barsNow && barsNow.join() === heights.join()) return;
    barsNow = heights.slice();
    const c = M.chunks.bubble, B = M.bars, g = bubbleCells.slice();
    const [dx, dy, dz] = c.d;
    heights.forEach((h, i) => {
      const y0 = Math.round(B.yc - h / 2);
      for (let x = B.x0[i]; x < B.x0[i] + B.w; x++) for (let y = y0; y < y0 + h; y++) for (let z = B.z0; z < B.z1; z++) {
        const gx = x - c.o[0], gy = y - c.o[1], gz = z - c.o[2];
        if (gx >= 0 && gy >= 0 && gz >= 0 && gx < dx && gy < dy && gz < dz) g[gx * dy * dz + gy * dz + gz] = B.colors[i];
      }
    });
    bubble = upload(meshGrid(c, g), bubble);
  }
  setBars(M.bars.base);

  const quad = gl.createVertexArray();
  gl.bindVertexArray(quad);
  gl.bindBuffer(gl.ARRAY_BUFFER, gl.createBuffer());
  gl.bufferData(gl.ARRAY_BUFFER, new Float32Array([-90, -70, -90, 70, 110, -70, 110, 70]), gl.STATIC_DRAW);
  gl.enableVertexAttribArray(0);
  gl.vertexAttribPointer(0, 2, gl.FLOAT, false, 0, 0);
  gl.bindVertexArray(null);

  // ---- matrices (column-major) -----------------------------------------------------------------

  const mul = (a, b) => {
    const r = new Float32Array(16);
    for (let c = 0; c < 4; c++) for (let i = 0; i < 4; i++) {
      let s = 0;
      for (let k = 0; k < 4; k++) s += a[k * 4 + i] * b[c * 4 + k];
      r[c * 4 + i] = s;
    }
    return r;
  };
  const translate = (x, y, z) => new Float32Array([1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, x, y, z, 1]);
  const rotX = (a) => new Float32Array([1, 0, 0, 0, 0, Math.cos(a), Math.sin(a), 0, 0, -Math.sin(a), Math.cos(a), 0, 0, 0, 0, 1]);
  const rotY = (a) => new Float32Array([Math.cos(a), 0, -Math.sin(a), 0, 0, 1, 0, 0, Math.sin(a), 0, Math.cos(a), 0, 0, 0, 0, 1]);
  const perspective = (fov, aspect, near, far) => {
    const f = 1 / Math.tan(fov / 2);
    return new Float32Array([f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) / (near - far), -1,
      0, 0, 2 * far * near / (near - far), 0]);
  };

  // ---- state -----------------------------------------------------------------------------------

  const S = { intro: 0, introStart: -1, introDone: reduced.matches, yawDrag: 0, pitchDrag: 0, vel: 0, gx: 0, gy: 0,
    tgx: 0, tgy: 0, dragging: false, lastInteract: 0, hopStart: -1, talkUntil: 0 };
  let shown = false, running = false, last = 0, firstShow = true, homeTimer = 0, introTimer = 0;
  let down = null;

  const ease = (t) => (t < 0.5 ? 4 * t * t * t : 1 - Math.pow(-2 * t + 2, 3) / 2);
  const clamp = (v, a, b) => Math.min(b, Math.max(a, v));
  const hopOf = (now) => {
    if (S.hopStart < 0) return 0;
    const t = (now - S.hopStart) / HOP_MS;
    return t >= 1 ? 0 : 7 * Math.sin(Math.PI * t) * (1 - 0.25 * t);
  };

  function draw(now) {
    const w = canvas.width, h = canvas.height;
    gl.viewport(0, 0, w, h);
    gl.clearColor(0, 0, 0, 0);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    const aspect = w / h, hh = 70 * 1.08, hw = M.rxz * 1.07;
    const dist = Math.max(hh, hw / aspect) / Math.tan(FOV / 2);
    const proj = perspective(FOV, aspect, dist * 0.35, dist * 2.4);
    const yaw = S.intro + S.yawDrag + S.gx + restYaw;
    const pitch = clamp(HOME_PITCH + S.pitchDrag + S.gy, PITCH_MIN, PITCH_MAX);
    const view = mul(mul(mul(translate(0, -2, -dist), rotX(pitch)), rotY(yaw)),
      translate(-M.pivot[0], -M.pivot[1], -M.pivot[2]));
    const hop = hopOf(now);
    gl.disable(gl.DEPTH_TEST);
    gl.disable(gl.CULL_FACE);
    gl.enable(gl.BLEND);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.useProgram(shadow);
    gl.uniformMatrix4fv(us.proj, false, proj);
    gl.uniformMatrix4fv(us.view, false, view);
    gl.uniform4fv(us.ground, M.ground);
    const c = dark.matches ? [0.01, 0.03, 0.09, 0.55] : [0.22, 0.36, 0.64, 0.36];
    gl.uniform4f(us.colour, c[0] * c[3], c[1] * c[3], c[2] * c[3], c[3]);
    gl.uniform1f(us.strength, 1 - hop / 16);
    gl.bindVertexArray(quad);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    gl.disable(gl.BLEND);
    gl.enable(gl.DEPTH_TEST);
    gl.enable(gl.CULL_FACE);
    gl.useProgram(voxel);
    gl.uniformMatrix4fv(uv.proj, false, proj);
    gl.uniformMatrix4fv(uv.view, false, view);
    for (const [m, jit, lift] of [[props, 0.05, 0], [bubble, 0.025, 0], [bird, 0.11, hop]]) {
      gl.uniform1f(uv.jit, jit);
      gl.uniform3f(uv.lift, 0, lift, 0);
      gl.bindVertexArray(m.vao);
      gl.drawElements(gl.TRIANGLES, m.count, gl.UNSIGNED_INT, 0);
    }
    gl.bindVertexArray(null);
  }

  function talkBars(now) {
    const s = Math.floor(now / BAR_STEP) * BAR_STEP / 1000;
    return M.bars.base.map((b, i) => {
      const k = 0.5 + 0.5 * Math.sin(9 * s + 1.7 * i) * Math.cos(5.3 * s + 0.9 * i);
      return Math.max(2, Math.round(b * (0.35 + 0.95 * k)));
    });
  }

  function tick(now) {
    if (!shown) { running = false; return; }
    const step = Math.min(0.05, Math.max(0, (now - last) / 1000));
    last = now;
    let more = false;
    const introOn = !S.introDone && S.introStart >= 0;
    if (introOn) {
      const t = (now - S.introStart) / TURN_MS;
      if (t >= 1) { S.intro = 0; S.introDone = true; S.talkUntil = Math.max(S.talkUntil, now + 250); } else { S.intro = TAU * ease(t); more = true; }
    }
    const g = 1 - Math.exp(-5 * step);
    S.gx += (S.tgx - S.gx) * g;
    S.gy += (S.tgy - S.gy) * g;
    if (Math.abs(S.tgx - S.gx) > 0.0005 || Math.abs(S.tgy - S.gy) > 0.0005) more = true;
    if (!S.dragging) {
      if (S.vel) {
        S.yawDrag += S.vel * step;
        S.vel *= Math.exp(-3.2 * step);
        if (Math.abs(S.vel) < 0.02) S.vel = 0;
        more = true;
      }
      const home = Math.round(S.yawDrag / TAU) * TAU;
      const away = Math.abs(S.yawDrag - home) > 0.0005 || Math.abs(S.pitchDrag) > 0.0005;
      if (away && !S.vel) {
        if (now - S.lastInteract >= HOME_WAIT) {
          const k = 1 - Math.exp(-2.2 * step);
          S.yawDrag += (home - S.yawDrag) * k;
          S.pitchDrag -= S.pitchDrag * k;
          if (Math.abs(S.yawDrag - home) <= 0.0005 && Math.abs(S.pitchDrag) <= 0.0005) { S.yawDrag = 0; S.pitchDrag = 0; } else more = true;
        } else {
          clearTimeout(homeTimer);
          homeTimer = setTimeout(wake, HOME_WAIT - (now - S.lastInteract) + 1);
        }
      } else if (!away) {
        S.yawDrag = 0;
        S.pitchDrag = 0;
      }
    }
    const talking = introOn || now < S.talkUntil;
    setBars(talking ? talkBars(now) : M.bars.base);
    if (talking) more = true;
    if (S.hopStart >= 0) {
      if (now - S.hopStart >= HOP_MS) S.hopStart = -1; else more = true;
    }
    draw(now);
    if (more) requestAnimationFrame(tick); else running = false;
  }

  function wake() {
    if (!shown || running) return;
    running = true;
    last = performance.now();
    requestAnimationFrame(tick);
  }

  function endIntro() {
    clearTimeout(introTimer);
    if (!S.introDone) { S.introDone = true; S.intro = 0; }
  }

  function touched() {
    S.lastInteract = performance.now();
    endIntro();
  }

  function chirp() {
    if (reduced.matches) return;
    const now = performance.now();
    S.hopStart = now;
    S.talkUntil = now + TALK_MS;
    wake();
  }

  function size() {
    const r = Math.min(2, window.devicePixelRatio || 1);
    const w = Math.max(1, Math.round(stage.clientWidth * r)), h = Math.max(1, Math.round(stage.clientHeight * r));
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  }

  const watch = new ResizeObserver(() => { size(); if (!running && shown) draw(performance.now()); });

  // ---- input -----------------------------------------------------------------------------------

  canvas.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    touched();
    S.dragging = true;
    S.vel = 0;
    down = { x: e.clientX, y: e.clientY, moved: 0, t: performance.now() };
    canvas.setPointerCapture(e.pointerId);
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!S.dragging || !down) return;
    const dx = e.clientX - down.x, dy = e.clientY - down.y, now = performance.now();
    down.moved += Math.abs(dx) + Math.abs(dy);
    down.x = e.clientX;
    down.y = e.clientY;
    S.yawDrag += dx * 0.0105;
    S.pitchDrag = clamp(S.pitchDrag + dy * 0.006, DRAG_PITCH_MIN, DRAG_PITCH_MAX);
    const dt = Math.max(8, now - down.t) / 1000;
    S.vel = 0.6 * S.vel + 0.4 * (dx * 0.0105 / dt);
    down.t = now;
    S.lastInteract = now;
    wake();
  });
  const up = (e, cancel) => {
    if (!S.dragging) return;
    S.dragging = false;
    if (!cancel && down && down.moved < 6) { S.vel = 0; chirp(); } else S.vel = cancel ? 0 : clamp(S.vel, -6, 6);
    down = null;
    S.lastInteract = performance.now();
    wake();
  };
  canvas.addEventListener('pointerup', (e) => up(e, false));
  canvas.addEventListener('pointercancel', (e) => up(e, true));
  canvas.addEventListener('keydown', (e) => {
    const k = e.key;
    if (k === 'ArrowLeft' || k === 'ArrowRight') S.yawDrag += (k === 'ArrowLeft' ? -15 : 15) * DEG;
    else if (k === 'ArrowUp' || k === 'ArrowDown') {
      S.pitchDrag = clamp(S.pitchDrag + (k === 'ArrowUp' ? 6 : -6) * DEG, DRAG_PITCH_MIN, DRAG_PITCH_MAX);
    } else if (k === 'Home') { S.yawDrag = Math.round(S.yawDrag / TAU) * TAU; S.pitchDrag = 0; } else if (k === 'Enter' || k === ' ') chirp();
    else return;
    e.preventDefault();
    e.stopPropagation();
    touched();
    wake();
  });
  const glance = (e) => {
    if (e.pointerType !== 'mouse' || S.dragging || reduced.matches) return;
    const r = stage.getBoundingClientRect();
    const ox = (e.clientX - (r.left + r.width / 2)) / (innerWidth / 2);
    const oy = (e.clientY - (r.top + r.height / 2)) / (innerHeight / 2);
    S.tgx = 20 * DEG * clamp(ox, -1, 1);
    S.tgy = 7 * DEG * clamp(oy, -1, 1);
    wake();
  };
  const away = () => { S.tgx = 0; S.tgy = 0; wake(); };
  dark.addEventListener('change', () => wake());

  return {
    show() {
      if (shown) return;
      shown = true;
      watch.observe(stage);
      window.addEventListener('pointermove', glance);
      document.documentElement.addEventListener('pointerleave', away);
      size();
      if (firstShow) {
        firstShow = false;
        if (!S.introDone) {
          introTimer = setTimeout(() => {
            if (shown && !S.introDone) { S.introStart = performance.now(); wake(); }
          }, TURN_DELAY);
        }
      }
      draw(performance.now());
      wake();
    },
    hide() {
      shown = false;
      watch.disconnect();
      window.removeEventListener('pointermove', glance);
      document.documentElement.removeEventListener('pointerleave', away);
      clearTimeout(homeTimer);
      endIntro();
      Object.assign(S, { yawDrag: 0, pitchDrag: 0, vel: 0, gx: 0, gy: 0, tgx: 0, tgy: 0, dragging: false,
        hopStart: -1, talkUntil: 0 });
      setBars(M.bars.base);
      draw(performance.now());
    },
  };
}
