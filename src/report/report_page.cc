/*
 * Holds the report page's style sheet and script as raw string literals. The script parses the job
 * list from the quorl-jobs element and keeps the quorl-details text unparsed. It then builds three
 * views over the same jobs array: a canvas timeline redrawn on every scroll, a job table shown a
 * hundred rows a page in the order of the last sorted column, and a details panel that showJob
 * fills. A click on any element carrying data-job, such as a table row, or on a timeline bar leads
 * to showJob. Its last steps publish window.quorlReport, render the table and lay out the
 * timeline, which also draws it.
 */
#include "report/report_page.h"

namespace quorl {

// The script depends on these rules. #timeline-view is the scrolling box. #timeline-canvas stays
// stuck at its top left, while #timeline-size, which the script sizes, gives the scrollbars their
// range. #tooltip and #details are fixed to the window. Outcome classes are the outcome text with
// its space removed, so 'not run' is styled by .notrun. The :root colours repeat the script's
// COLORS.
const char REPORT_STYLE[] = R"CSS(
:root { --ok: #2f8f55; --failed: #d23c3c; --notrun: #9b9b9b; --line: #d8dbe0; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, sans-serif; color: #1d2330; background: #f6f7f9; }
header, main > section { margin: 0 24px 20px; }
header { padding-top: 16px; }
h1 { font-size: 22px; margin: 0 0 8px; }
h2 { font-size: 18px; margin: 24px 0 8px; }
h3 { font-size: 15px; margin: 0 0 6px; }
nav a { margin-right: 14px; }
a { color: #1f5fbf; }
.warning { background: #fff3cd; border: 1px solid #e6c458; padding: 8px 12px; }
dl.summary { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 0; }
dl.summary dt { font-weight: 600; }
dl.summary dd { margin: 0; }
.succeeded { color: var(--ok); } .failed, .error { color: var(--failed); } .notrun { color: #6b6b6b; }
section.failure { background: #fff; border-left: 4px solid var(--failed); padding: 10px 14px;
  margin: 0 0 12px; }
.reason, .item { margin: 2px 0; }
.command { margin-top: 8px; }
.command code { font-weight: 600; word-break: break-all; }
.end { margin: 2px 0; color: var(--failed); }
pre { background: #1e2129; color: #e8e8e8; padding: 8px; margin: 4px 0; overflow: auto;
  max-height: 420px; white-space: pre-wrap; word-break: break-all; }
pre.err { border-left: 3px solid var(--failed); }
.legend span { display: inline-block; margin-right: 14px; }
.legend i { display: inline-block; width: 12px; height: 12px; margin-right: 4px;
  vertical-align: -1px; }
.controls button { margin-right: 4px; }
#timeline-view { position: relative; height: 60vh; overflow: auto;
  background: #fff; border: 1px solid var(--line); }
#timeline-canvas { position: sticky; left: 0; top: 0; display: block; }
#timeline-size { position: absolute; left: 0; top: 0; width: 1px; height: 1px; }
#tooltip { position: fixed; pointer-events: none; background: #1d2330; color: #fff;
  padding: 6px 8px; border-radius: 4px; max-width: 480px; white-space: pre-wrap; z-index: 5;
  font-size: 12px; }
table { border-collapse: collapse; background: #fff; width: 100%; }
th, td { border-bottom: 1px solid var(--line); padding: 4px 8px; text-align: left;
  vertical-align: top; }
th { cursor: pointer; user-select: none; background: #eef0f3; }
td.number { text-align: right; font-variant-numeric: tabular-nums; }
tbody tr { cursor: pointer; } tbody tr:hover { background: #eef4ff; }
.pager { margin-top: 6px; }
#details { position: fixed; top: 0; right: 0; bottom: 0; width: min(760px, 95vw);
  background: #fff; box-shadow: -4px 0 16px rgba(0,0,0,.2); overflow: auto; padding: 16px 20px;
  z-index: 4; }
#details .close { float: right; }
#details table { margin: 6px 0; }
)CSS";

// Each job's detail is an [offset, length] pair into the quorl-details text, parsed only when that
// job is shown. The timeline scale is pixels per microsecond; fitting sets it to (width − 280 −
// 24)/(t1 − t0), and a bar starts at 280 + (start − t0)·scale. Rows are sorted by start, so
// drawing stops at the first bar past the right edge. Axis steps are 1, 2 or 5 times a power of
// ten, so the view spans at most ten steps: 3,000,000 µs in view gives 500,000 µs steps.
// duration(75000000) reads '1 min 15 s'.
const char REPORT_SCRIPT[] = R"JS(
(function () {
  'use strict';
  var data = JSON.parse(document.getElementById('quorl-jobs').textContent);
  var detailsText = document.getElementById('quorl-details').textContent;
  var jobs = data.jobs, lanes = data.lanes;
  var COLORS = { 'succeeded': '#2f8f55', 'failed': '#d23c3c', 'not run': '#9b9b9b' };
  var ROW = 18, LANE_GAP = 8, LABEL = 280, AXIS = 24, PAD = 24;

  function el(tag, text, cls) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (cls) node.className = cls;
    return node;
  }
  function duration(us) {
    if (us === 0) return '0 s';
    if (us < 1000) return (us / 1000).toFixed(3) + ' ms';
    if (us < 10000000) return (us / 1000000).toFixed(us < 1000000 ? 3 : 2) + ' s';
    var s = Math.round(us / 1000000);
    if (s < 3600) return Math.floor(s / 60) + ' min ' + String(s % 60).padStart(2, '0') + ' s';
    return Math.floor(s / 3600) + ' h ' + String(Math.floor(s / 60) % 60).padStart(2, '0') + ' min';
  }
  function laneLabel(lane) {
    if (lane < 0) return '';  // a job that never ran had no machine
    var l = lanes[lane];
    return l.machine + (l.hops ? ' \u00b7 ' + l.hops : ' \u00b7 path ' + l.path);
  }
  function whyNotRun(job) {
    if (job.waits_for) return ' (waits for ' + job.waits_for + ')';
    return job.reason ? ' (' + job.reason + ')' : '';
  }
  function details(index) {
    var d = jobs[index].detail;
    return JSON.parse(detailsText.substr(d[0], d[1]));
  }

  // The details panel: a job's attributes, environment, commands with their output, items.
  var panel = document.getElementById('details');
  var panelBody = document.getElementById('details-body');
  function showJob(index) {
    var job = jobs[index], d = details(index);
    panelBody.textContent = '';
    var h = el('h2', job.name);
    panelBody.appendChild(h);
    var head = el('p');
    head.appendChild(el('span', job.outcome, job.outcome.replace(' ', '')));
    head.appendChild(el('span', job.lane < 0 ? whyNotRun(job) : ' on ' + laneLabel(job.lane) +
      ', ' + duration(job.duration_us) +
      (job.delay_us ? ' after waiting ' + duration(job.delay_us) : '')));
    panelBody.appendChild(head);
    var table = el('table');
    d.attributes.forEach(function (pair) {
      var tr = el('tr');
      tr.appendChild(el('th', pair[0]));
      tr.appendChild(el('td', pair[1]));
      table.appendChild(tr);
    });
    panelBody.appendChild(table);
    d.parts.forEach(function (part) {
      if (Array.isArray(part) && part[0] === 'environment') {
        panelBody.appendChild(el('p', part[1] + ': ' + part[2] + ' = ' + part[3]));
      } else if (Array.isArray(part)) {
        panelBody.appendChild(el('p', part[1] + (part[2] ? ' (' + part[2] + ')' : '') +
          (part[3] ? ': ' + part[3] : ''), part[1] === 'output' ? '' : 'end'));
      } else {
        var box = el('div', null, 'command');
        box.appendChild(el('code', [part.executable].concat(part.parameters).join(' ')));
        if (part.directory) box.appendChild(el('p', 'in ' + part.directory));
        box.appendChild(el('p', part.end + (part.elapsed_ns >= 0 ?
          ' after ' + duration(part.elapsed_ns / 1000) : ''), part.failed ? 'end' : ''));
        if (part.out) box.appendChild(el('pre', part.out, 'out'));
        if (part.err) box.appendChild(el('pre', part.err, 'err'));
        panelBody.appendChild(box);
      }
    });
    panel.hidden = false;
    panel.scrollTop = 0;
    api.shownJob = index;
  }
  document.getElementById('details-close').addEventListener('click', function () {
    panel.hidden = true;
  });
  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape') panel.hidden = true;
  });
  document.addEventListener('click', function (e) {
    var link = e.target.closest ? e.target.closest('[data-job]') : null;
    if (!link) return;
    e.preventDefault();
    showJob(Number(link.getAttribute('data-job')));
  });

  // The timeline: one lane per machine path, a row per job running at once on it, drawn on
  // a canvas the size of the view; only the bars in view are drawn.
  var view = document.getElementById('timeline-view');
  var size = document.getElementById('timeline-size');
  var canvas = document.getElementById('timeline-canvas');
  var tooltip = document.getElementById('tooltip');
  var ctx = canvas.getContext('2d');
  var t0 = 0, t1 = Math.max(1, data.wall_us), scale = 1, laneTop = [], height = 0;
  var rows = lanes.map(function (l) {
    var r = [];
    for (var i = 0; i < Math.max(1, l.rows); i++) r.push([]);
    return r;
  });
  jobs.forEach(function (job, i) {
    if (job.lane < 0) return;  // never ran: no times, no bar
    t0 = Math.min(t0, job.start_us);
    t1 = Math.max(t1, job.start_us + job.duration_us);
    rows[job.lane][job.row].push(i);
  });
  rows.forEach(function (lane) {
    lane.forEach(function (row) {
      row.sort(function (a, b) { return jobs[a].start_us - jobs[b].start_us; });
    });
  });
  lanes.forEach(function (l, i) {
    laneTop.push(height);
    height += Math.max(1, l.rows) * ROW + LANE_GAP;
  });
  function layout(keepScale) {
    // The view is as tall as its lanes, up to most of the window.
    view.style.height = Math.max(120, Math.min(window.innerHeight * 0.6, AXIS + height + 20)) +
      'px';
    var width = view.clientWidth;
    if (!keepScale) scale = Math.max(1e-9, (width - LABEL - PAD) / (t1 - t0));
    size.style.width = Math.ceil(LABEL + (t1 - t0) * scale + PAD) + 'px';
    size.style.height = Math.ceil(AXIS + height) + 'px';
    var ratio = window.devicePixelRatio || 1;
    canvas.width = Math.floor(width * ratio);
    canvas.height = Math.floor(view.clientHeight * ratio);
    canvas.style.width = width + 'px';
    canvas.style.height = view.clientHeight + 'px';
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    draw();
  }
  function barX(job) { return LABEL + (job.start_us - t0) * scale; }
  function barY(job) { return AXIS + laneTop[job.lane] + job.row * ROW; }
  function barWidth(job) { return Math.max(2, job.duration_us * scale); }
  function draw() {
    var w = view.clientWidth, h = view.clientHeight;
    var sx = view.scrollLeft, sy = view.scrollTop, drawn = 0;
    ctx.clearRect(0, 0, w, h);
    ctx.font = '11px system-ui, sans-serif';
    for (var lane = 0; lane < lanes.length; lane++) {
      var top = AXIS + laneTop[lane] - sy;
      var bottom = top + Math.max(1, lanes[lane].rows) * ROW;
      if (bottom < AXIS || top > h) continue;
      ctx.fillStyle = lane % 2 ? '#f7f8fa' : '#ffffff';
      ctx.fillRect(0, top, w, bottom - top + LANE_GAP);
      for (var r = 0; r < rows[lane].length; r++) {
        var y = top + r * ROW;
        if (y + ROW < AXIS || y > h) continue;
        var list = rows[lane][r];
        for (var k = 0; k < list.length; k++) {
          var job = jobs[list[k]];
          var x = barX(job) - sx, bw = barWidth(job);
          if (x > w) break;
          if (x + bw < LABEL) continue;
          drawBar(job, x, y + 2, bw, ROW - 4);
          drawn++;
        }
      }
    }
    // The axis and the lane labels stay in place while the bars scroll under them.
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, LABEL, h);
    ctx.fillRect(0, 0, w, AXIS);
    ctx.strokeStyle = '#d8dbe0';
    ctx.beginPath();
    ctx.moveTo(LABEL - 0.5, 0); ctx.lineTo(LABEL - 0.5, h);
    ctx.moveTo(0, AXIS - 0.5); ctx.lineTo(w, AXIS - 0.5);
    ctx.stroke();
    ctx.fillStyle = '#1d2330';
    for (lane = 0; lane < lanes.length; lane++) {
      top = AXIS + laneTop[lane] - sy;
      if (top + ROW < AXIS || top > h) continue;
      ctx.save();
      ctx.beginPath(); ctx.rect(4, AXIS, LABEL - 8, h); ctx.clip();
      ctx.fillText(laneLabel(lane), 6, top + 13);
      ctx.restore();
    }
    drawAxis(sx, w);
    api.drawnBars = drawn;
  }
  function drawBar(job, x, y, bw, bh) {
    ctx.fillStyle = COLORS[job.outcome];
    ctx.fillRect(x, y, bw, bh);
    // Commands as segments one after another from the job's start, each as long as the
    // machine measured it.
    var at = x, end = x + bw;
    job.commands.forEach(function (c) {
      if (at >= end) return;
      var cw = c[1] < 0 ? end - at : Math.min(end - at, Math.max(1, c[1] * scale));
      ctx.fillStyle = c[2] ? 'rgba(120,0,0,.55)' : 'rgba(0,0,0,.16)';
      ctx.fillRect(at, y + bh - 5, cw, 5);
      at += cw;
      if (at < end) {
        ctx.fillStyle = '#ffffff';
        ctx.fillRect(at, y + bh - 5, 1, 5);
        at += 1;
      }
    });
  }
  function drawAxis(sx, w) {
    var span = (w - LABEL) / scale, step = 1;
    var steps = [1, 2, 5];
    for (var e = 0; ; e++) {
      var base = Math.pow(10, e);
      var found = steps.some(function (m) { step = m * base; return span / step <= 10; });
      if (found) break;
    }
    ctx.fillStyle = '#5b6270';
    var first = Math.ceil((t0 + (sx) / scale) / step) * step;
    for (var t = first; ; t += step) {
      var x = LABEL + (t - t0) * scale - sx;
      if (x > w) break;
      if (x < LABEL) continue;
      ctx.fillRect(x, AXIS - 6, 1, 6);
      ctx.fillText(duration(t), x + 3, 14);
    }
  }
  function jobAt(clientX, clientY) {
    var rect = canvas.getBoundingClientRect();
    var x = clientX - rect.left, y = clientY - rect.top;
    if (x < LABEL || y < AXIS) return -1;
    var cy = y + view.scrollTop - AXIS, cx = x + view.scrollLeft;
    for (var lane = 0; lane < lanes.length; lane++) {
      var top = laneTop[lane];
      if (cy < top || cy >= top + Math.max(1, lanes[lane].rows) * ROW) continue;
      var list = rows[lane][Math.floor((cy - top) / ROW)] || [];
      for (var k = 0; k < list.length; k++) {
        var job = jobs[list[k]], bx = barX(job);
        if (cx >= bx - 1 && cx <= bx + barWidth(job) + 1) return list[k];
      }
    }
    return -1;
  }
  view.addEventListener('scroll', draw);
  window.addEventListener('resize', function () { layout(true); });
  canvas.addEventListener('mousemove', function (e) {
    var i = jobAt(e.clientX, e.clientY);
    if (i < 0) { tooltip.hidden = true; canvas.style.cursor = ''; return; }
    var job = jobs[i];
    tooltip.textContent = job.name + '\n' + job.outcome + ', ' + duration(job.duration_us) +
      ' on ' + laneLabel(job.lane) + (job.reason ? '\n' + job.reason : '') +
      '\n' + job.commands.length + ' command(s); click for details';
    tooltip.style.left = (e.clientX + 14) + 'px';
    tooltip.style.top = (e.clientY + 14) + 'px';
    tooltip.hidden = false;
    canvas.style.cursor = 'pointer';
  });
  canvas.addEventListener('mouseleave', function () { tooltip.hidden = true; });
  canvas.addEventListener('click', function (e) {
    var i = jobAt(e.clientX, e.clientY);
    if (i >= 0) showJob(i);
  });
  function zoom(factor, anchor) {
    var at = anchor === undefined ? view.clientWidth / 2 : anchor;
    var t = t0 + (view.scrollLeft + at - LABEL) / scale;
    scale = Math.min(Math.max(scale * factor, 1e-9), 1000);
    layout(true);
    view.scrollLeft = LABEL + (t - t0) * scale - at;
    draw();
  }
  view.addEventListener('wheel', function (e) {
    if (!e.ctrlKey) return;
    e.preventDefault();
    var rect = canvas.getBoundingClientRect();
    zoom(e.deltaY < 0 ? 1.25 : 0.8, e.clientX - rect.left);
  }, { passive: false });
  document.getElementById('zoom-in').addEventListener('click', function () { zoom(2); });
  document.getElementById('zoom-out').addEventListener('click', function () { zoom(0.5); });
  document.getElementById('zoom-fit').addEventListener('click', function () { layout(false); });

  // Scrolls the timeline, zooming in first where the job's bar is narrower than 8 pixels,
  // until the bar is in view; answers the middle of its coloured part in window coordinates,
  // or null for a job that never ran and so has no bar.
  function revealJob(index) {
    var job = jobs[index];
    if (job.lane < 0) return null;
    if (job.duration_us > 0 && job.duration_us * scale < 8) {
      scale = Math.min(1000, 8 / job.duration_us);
      layout(true);
    }
    view.scrollIntoView({ block: 'center' });
    view.scrollLeft = Math.max(0, barX(job) - LABEL - 40);
    view.scrollTop = Math.max(0, barY(job) - AXIS - 40);
    draw();
    var rect = canvas.getBoundingClientRect();
    return { x: rect.left + barX(job) - view.scrollLeft + Math.min(barWidth(job), 40) / 2,
             y: rect.top + barY(job) - view.scrollTop + ROW / 2 };
  }

  // The job table, a page at a time, sorted by the column last clicked.
  var PAGE = 100, page = 0, order = jobs.map(function (_, i) { return i; });
  var tbody = document.querySelector('#job-table tbody');
  var pageText = document.getElementById('page');
  var keys = {
    name: function (i) { return jobs[i].name; },
    machine: function (i) { return laneLabel(jobs[i].lane); },
    outcome: function (i) { return jobs[i].outcome; },
    duration: function (i) { return jobs[i].lane < 0 ? Infinity : -jobs[i].duration_us; },
    start: function (i) { return jobs[i].lane < 0 ? Infinity : jobs[i].start_us; },
  };
  function sortBy(name) {
    var key = keys[name];
    order.sort(function (a, b) {
      var ka = key(a), kb = key(b);
      return ka < kb ? -1 : ka > kb ? 1 : a - b;
    });
    page = 0;
    renderTable();
  }
  function renderTable() {
    tbody.textContent = '';
    var pages = Math.max(1, Math.ceil(order.length / PAGE));
    page = Math.min(Math.max(page, 0), pages - 1);
    order.slice(page * PAGE, page * PAGE + PAGE).forEach(function (i) {
      var job = jobs[i], tr = el('tr');
      tr.setAttribute('data-job', i);
      tr.appendChild(el('td', job.name));
      tr.appendChild(el('td', laneLabel(job.lane)));
      tr.appendChild(el('td', job.outcome, job.outcome.replace(' ', '')));
      var ran = job.lane >= 0;
      tr.appendChild(el('td', ran ? duration(job.duration_us) : '', 'number'));
      tr.appendChild(el('td', ran ? duration(Math.max(0, job.start_us)) : '', 'number'));
      tbody.appendChild(tr);
    });
    pageText.textContent = 'page ' + (page + 1) + ' of ' + pages;
  }
  document.querySelectorAll('#job-table th[data-sort]').forEach(function (th) {
    th.addEventListener('click', function () { sortBy(th.getAttribute('data-sort')); });
  });
  document.getElementById('page-previous').addEventListener('click', function () {
    page--; renderTable();
  });
  document.getElementById('page-next').addEventListener('click', function () {
    page++; renderTable();
  });

  var api = { jobs: jobs, lanes: lanes, colors: COLORS, showJob: showJob, revealJob: revealJob,
              shownJob: -1, drawnBars: 0 };
  window.quorlReport = api;
  tooltip.hidden = true;
  renderTable();
  layout(false);
})();
)JS";

}  // namespace quorl
