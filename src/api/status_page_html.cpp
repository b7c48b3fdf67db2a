// The status page as served at the API's root: one self-contained document (inline style and
// script, no outside resources). The marker {{STATE_FILE}} is replaced once by the state file's
// path and {{PORT}} by the listener's port (both HTML-escaped) before the page is first served.
#include "api/status_page.h"

namespace orvik::api {

// The text must not contain the raw string's closing delimiter, or the literal would end early.
// renderStatusPage replaces only the first state-file marker but every port marker, so the path
// can stand in one place only. In the script, a preview loop sends one frame request at a time:
// the first without since_seq, later ones with the last X-Frame-Seq, so after image 7 it waits up
// to 8000 ms for a higher number and asks again on 204. It checks its stop flag after waiting,
// because its card may be gone by then. Text from the API must pass through esc before it reaches
// innerHTML.
const char* const kStatusPageTemplate = R"ORVIKPAGE(<!doctype html>
<html lang="ja">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="dark">
<title>Orvik Remote for Agent</title>
<style>
:root {
  color-scheme: dark;
  --bg: #0f1216;
  --panel: #171b21;
  --panel2: #1e232b;
  --line: #2a313b;
  --text: #e6e9ee;
  --muted: #8b95a3;
  --green: #3fb950;
  --red: #f85149;
  --amber: #d29922;
  --accent: #4c8dff;
}
* { box-sizing: border-box; }
html, body { margin: 0; background: var(--bg); color: var(--text); }
body {
  font: 14px/1.5 system-ui, -apple-system, "Segoe UI", "Hiragino Sans", "Noto Sans JP", "IPAGothic", sans-serif;
  min-height: 100vh; display: flex; flex-direction: column;
}
header {
  display: flex; align-items: center; gap: 12px; flex-wrap: wrap;
  padding: 12px 20px; background: var(--panel); border-bottom: 1px solid var(--line);
  position: sticky; top: 0; z-index: 2;
}
header h1 { font-size: 17px; margin: 0; font-weight: 600; letter-spacing: .01em; }
.dot { width: 11px; height: 11px; border-radius: 50%; background: var(--red); flex: none; }
.dot.ok { background: var(--green); animation: pulse 2s ease-in-out infinite; }
@keyframes pulse {
  0% { box-shadow: 0 0 0 0 rgba(63, 185, 80, .55); }
  70% { box-shadow: 0 0 0 8px rgba(63, 185, 80, 0); }
  100% { box-shadow: 0 0 0 0 rgba(63, 185, 80, 0); }
}
.chips { display: flex; gap: 8px; flex-wrap: wrap; margin-left: auto; }
.chip {
  background: var(--panel2); border: 1px solid var(--line); border-radius: 999px;
  padding: 2px 10px; font-size: 12px; color: var(--muted); white-space: nowrap;
}
.chip b { color: var(--text); font-weight: 600; margin-left: 4px; }
main { flex: 1; width: 100%; max-width: 1200px; margin: 0 auto; padding: 20px; }
.banner {
  background: rgba(248, 81, 73, .12); border: 1px solid rgba(248, 81, 73, .5); color: #ffb3ae;
  border-radius: 8px; padding: 10px 14px; margin-bottom: 16px; white-space: pre-wrap;
}
.card {
  background: var(--panel); border: 1px solid var(--line); border-radius: 10px;
  padding: 16px; margin-bottom: 16px;
}
.token h2 { margin: 0 0 6px; font-size: 16px; }
.token p { color: var(--muted); margin: 0 0 12px; }
.token code, .empty code {
  background: var(--panel2); border: 1px solid var(--line); border-radius: 4px; padding: 1px 5px;
  color: var(--text); word-break: break-all;
}
.token .row { display: flex; gap: 8px; }
input[type=password] {
  flex: 1; min-width: 0; background: var(--bg); color: var(--text); border: 1px solid var(--line);
  border-radius: 6px; padding: 7px 10px; font: inherit;
}
input[type=password]:focus { outline: none; border-color: var(--accent); }
button {
  background: var(--panel2); color: var(--text); border: 1px solid var(--line); border-radius: 6px;
  padding: 6px 14px; font: inherit; cursor: pointer;
}
button:hover { border-color: var(--accent); }
button.primary { background: var(--accent); border-color: var(--accent); color: #fff; }
button.danger { color: #ffb3ae; border-color: rgba(248, 81, 73, .5); margin-left: auto; }
button.danger:hover { background: rgba(248, 81, 73, .15); border-color: var(--red); }
#sessions { display: grid; grid-template-columns: repeat(auto-fill, minmax(520px, 1fr)); gap: 16px; }
#sessions .card { margin: 0; }
.head { display: flex; align-items: center; gap: 10px; margin-bottom: 12px; }
.head h2 { margin: 0; font-size: 16px; font-weight: 600; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.pill {
  border-radius: 999px; padding: 1px 9px; font-size: 12px; white-space: nowrap;
  background: var(--panel2); border: 1px solid var(--line); color: var(--muted);
}
.pill.green { color: var(--green); border-color: rgba(63, 185, 80, .5); background: rgba(63, 185, 80, .1); }
.pill.red { color: var(--red); border-color: rgba(248, 81, 73, .5); background: rgba(248, 81, 73, .1);
  white-space: normal; }
.pill.amber { color: var(--amber); border-color: rgba(210, 153, 34, .5); background: rgba(210, 153, 34, .1); }
.body { display: flex; gap: 16px; flex-wrap: wrap; }
dl.facts {
  display: grid; grid-template-columns: auto 1fr; gap: 4px 12px; margin: 0; flex: 1 1 220px;
  align-content: start;
}
dl.facts dt { color: var(--muted); white-space: nowrap; }
dl.facts dd { margin: 0; word-break: break-word; }
.preview {
  flex: 1 1 260px; min-height: 160px; background: #000; border: 1px solid var(--line); border-radius: 6px;
  display: flex; align-items: center; justify-content: center; color: var(--muted); overflow: hidden;
}
.preview img { display: block; max-width: 100%; max-height: 420px; }
.empty { text-align: center; color: var(--muted); padding: 36px 16px; }
.empty p { margin: 6px 0; }
.empty p.big { color: var(--text); font-size: 16px; }
footer {
  color: var(--muted); font-size: 12px; text-align: center; padding: 16px 20px 24px;
  border-top: 1px solid var(--line);
}
footer code { color: var(--text); }
[hidden] { display: none !important; }
</style>
</head>
<body>
<header>
  <span id="dot" class="dot" title="状態"></span>
  <h1>Orvik Remote for Agent</h1>
  <div class="chips">
    <span class="chip">版<b id="c-version">—</b></span>
    <span class="chip">接続<b id="c-sessions">—</b></span>
    <span class="chip">文字認識<b id="c-ocr">—</b></span>
    <span class="chip">鍵<b id="c-key">—</b></span>
  </div>
</header>
<main>
  <div id="banner" class="banner" role="alert" hidden></div>
  <section id="token" class="card token" hidden>
    <h2>トークンを入れてください</h2>
    <p>API トークンは、起動したときに標準出力に表示され、設定ファイル <code>{{STATE_FILE}}</code> の "token" にも保存されています。</p>
    <div class="row">
      <input id="token-input" type="password" placeholder="API トークン" autocomplete="off">
      <button id="token-open" class="primary" type="button">開く</button>
    </div>
  </section>
  <section id="sessions"></section>
</main>
<footer>
  このページはループバックアドレス(127.0.0.1)でだけ開けます。別のマシンから見るときは SSH のポート転送を使ってください:
  <code>ssh -L {{PORT}}:127.0.0.1:{{PORT}} このマシン</code>
</footer>
<script>
"use strict";
(function () {
  var KEY = "orvik-agent-token";
  var token = "";
  var previews = new Map();  // sid -> {stop, seq (null before the first image), url}
  var $ = function (id) { return document.getElementById(id); };

  function esc(v) {
    return String(v).replace(/[&<>"]/g, function (c) {
      return c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "&quot;";
    });
  }
  function sleep(ms) { return new Promise(function (r) { setTimeout(r, ms); }); }
  function authHeaders() { return { "Authorization": "Bearer " + token }; }

  function readToken() {
    var url = new URL(location.href);
    if (url.searchParams.has("token")) {
      var t = url.searchParams.get("token") || "";
      try { sessionStorage.setItem(KEY, t); } catch (e) {}
      url.searchParams.delete("token");
      var q = url.searchParams.toString();
      history.replaceState(history.state, "", url.pathname + (q ? "?" + q : "") + url.hash);
      return t;
    }
    try { return sessionStorage.getItem(KEY) || ""; } catch (e) { return ""; }
  }

  function showBanner(msg) {
    var b = $("banner");
    if (msg) { b.textContent = msg; b.hidden = false; } else { b.textContent = ""; b.hidden = true; }
  }

  function stopPreview(sid) {
    var p = previews.get(sid);
    if (p) { p.stop = true; previews.delete(sid); }
  }
  function stopAllPreviews() {
    previews.forEach(function (p) { p.stop = true; });
    previews.clear();
  }

  function needToken() {
    showBanner("トークンが違います");
    $("token").hidden = false;
    stopAllPreviews();
    $("sessions").innerHTML = "";
  }

  // ---- health ----
  async function health() {
    try {
      var r = await fetch("/healthz", { cache: "no-store" });
      var h = await r.json();
      $("dot").className = h && h.ok === true ? "dot ok" : "dot";
      $("c-version").textContent = h.version == null ? "—" : String(h.version);
      $("c-sessions").textContent = String(h.sessions == null ? 0 : h.sessions);
      $("c-ocr").textContent = h.ocr ? "あり" : "なし";
      $("c-key").textContent = h.controller_key ? "あり" : "なし";
    } catch (e) {
      $("dot").className = "dot";
    }
  }

  // ---- facts ----
  function groupId(id) {
    var s = String(id == null ? "" : id), out = [];
    for (var i = 0; i < s.length; i += 3) out.push(s.slice(i, i + 3));
    return out.join(" ");
  }
  var OS = { windows: "Windows", darwin: "macOS", macos: "macOS", android: "Android", ios: "iOS", linux: "Linux" };
  function isNum(v) { return typeof v === "number" && isFinite(v); }
  function numOr(v) { return isNum(v) ? String(v) : "—"; }
  function since(sec) {
    if (!isNum(sec) || sec <= 0) return "—";
    var d = Math.max(0, Math.floor(Date.now() / 1000 - sec));
    var h = Math.floor(d / 3600), m = Math.floor((d % 3600) / 60), s = d % 60;
    if (d >= 3600) return h + "時間" + m + "分";
    if (d >= 60) return m + "分" + s + "秒";
    return s + "秒";
  }

  function factsHtml(s) {
    var rows = [];
    function row(label, html) { rows.push("<dt>" + esc(label) + "</dt><dd>" + html + "</dd>"); }
    row("端末 ID", esc(groupId(s.device)));
    var pf = typeof s.platform === "string" ? s.platform : "";
    row("OS", esc(pf === "" ? "—" : (OS[pf] || pf)));
    var tr = typeof s.transport === "string" ? s.transport : "";
    row("経路", esc(tr === "" ? "—" : tr === "relay" ? "リレー(サーバー経由)" : tr));
    var mons = Array.isArray(s.monitors) ? s.monitors : [];
    row("画面", mons.length === 0 ? "—" : mons.map(function (m) {
      return esc(String(m && m.w) + "×" + String(m && m.h) + (m && m.primary ? " ★" : ""));
    }).join(" / "));
    var st = s.stats && typeof s.stats === "object" ? s.stats : {};
    row("速さ", esc(numOr(st.fps) + " fps / " + numOr(st.kbps) + " kbps"));
    var f = s.frame && typeof s.frame === "object" ? s.frame : null;
    row("最後の 1 枚", f ? esc(String(f.w) + "×" + String(f.h) + " ・ " +
        (isNum(f.age_ms) ? (f.age_ms / 1000).toFixed(1) : "—") + "秒前 ・ " +
        (isNum(f.bytes) ? Math.round(f.bytes / 1024) : "—") + " KB") : esc("まだ来ていません"));
    row("つないでから", esc(since(s.since)));
    var peers = Array.isArray(s.peers) ? s.peers : [];
    var others = peers.filter(function (p) { return p && p.self === false; }).length;
    row("同時に見ている人", esc(others === 0 ? "自分だけ" : "他に " + others + " 人"));
    var perm = s.perm && typeof s.perm === "object" ? s.perm : {};
    var taken = [];
    if (perm.input === false) taken.push("操作");
    if (perm.clip === false) taken.push("クリップボード");
    if (perm.files === false) taken.push("ファイル");
    row("取り上げられた権限", taken.length ? '<span class="pill amber">' + esc(taken.join(" / ")) + "</span>" : esc("なし"));
    var vn = typeof s.viewer_name === "string" ? s.viewer_name : "";
    row("名乗り", esc(vn === "" ? "—" : vn));
    return rows.join("");
  }

  function pillHtml(s) {
    if (typeof s.error === "string" && s.error !== "") return '<span class="pill red">' + esc(s.error) + "</span>";
    if (s.closed) return '<span class="pill">' + esc("切れました") + "</span>";
    if (s.authed) return '<span class="pill green">' + esc("つながっています") + "</span>";
    return '<span class="pill amber">' + esc("認証中") + "</span>";
  }

  function makeCard(sid) {
    var card = document.createElement("article");
    card.className = "card session";
    card.id = "s-" + sid;
    card.innerHTML = '<div class="head"><h2></h2><span class="state"></span>' +
      '<button class="danger" type="button">切断</button></div>' +
      '<div class="body"><dl class="facts"></dl><div class="preview">画面を待っています…</div></div>';
    card.querySelector("button.danger").addEventListener("click", function () { disconnect(sid); });
    return card;
  }

  function fillCard(card, s) {
    var title = typeof s.name === "string" && s.name !== "" ? s.name : groupId(s.device);
    card.querySelector(".head h2").innerHTML = esc(title);
    card.querySelector(".head .state").innerHTML = pillHtml(s);
    card.querySelector("dl.facts").innerHTML = factsHtml(s);
  }

  // ---- preview: one long-poll at a time per session ----
  async function runPreview(sid, p, box) {
    while (!p.stop) {
      var r;
      try {
        // The first ask names no sequence number: any image is new then, also one numbered 0.
        r = await fetch("/sessions/" + encodeURIComponent(sid) + "/frame?" +
                        (p.seq === null ? "" : "since_seq=" + p.seq + "&") + "timeout_ms=8000",
                        { headers: authHeaders(), cache: "no-store" });
      } catch (e) { await sleep(3000); continue; }
      if (p.stop) break;
      if (r.status === 204) continue;
      if (r.status === 404) break;
      if (r.status === 401) { await sleep(3000); continue; }
      if (!r.ok) { await sleep(2000); continue; }
      var blob;
      try { blob = await r.blob(); } catch (e) { await sleep(3000); continue; }
      var hs = r.headers.get("X-Frame-Seq");
      p.seq = hs !== null && hs !== "" ? Number(hs) : (p.seq === null ? 0 : p.seq + 1);
      if (p.stop) break;
      var url = URL.createObjectURL(blob);
      var img = box.querySelector("img");
      if (!img) {
        box.textContent = "";
        img = document.createElement("img");
        img.alt = "接続先の画面";
        box.appendChild(img);
      }
      img.src = url;
      if (p.url) URL.revokeObjectURL(p.url);
      p.url = url;
    }
    if (p.url) { URL.revokeObjectURL(p.url); p.url = ""; }
  }

  function startPreview(sid, card) {
    if (previews.has(sid)) return;
    var p = { stop: false, seq: null, url: "" };
    previews.set(sid, p);
    runPreview(sid, p, card.querySelector(".preview")).finally(function () {
      if (previews.get(sid) === p) previews.delete(sid);
    });
  }

  // ---- list ----
  function showEmpty() {
    stopAllPreviews();
    $("sessions").innerHTML = '<div class="card empty" id="empty"><p class="big">いま繋いでいる端末はありません。</p>' +
      "<p>API に <code>POST /sessions</code> を送ると、ここに接続が現れます。</p></div>";
  }

  var refreshing = false;
  async function refresh() {
    // A slow answer must not pile up polls behind it.
    if (refreshing) return;
    refreshing = true;
    try { await refreshOnce(); } finally { refreshing = false; }
  }

  async function refreshOnce() {
    var r;
    try {
      r = await fetch("/sessions", { headers: authHeaders(), cache: "no-store" });
    } catch (e) { showBanner(e && e.message ? e.message : String(e)); return; }
    if (r.status === 401) { needToken(); return; }
    if (!r.ok) { showBanner("一覧を読めません (" + r.status + ")"); return; }
    var data;
    try { data = await r.json(); } catch (e) { showBanner(e && e.message ? e.message : String(e)); return; }
    $("token").hidden = true;
    showBanner("");
    var list = data && Array.isArray(data.sessions) ? data.sessions : [];
    var box = $("sessions");
    if (list.length === 0) { showEmpty(); return; }
    var empty = $("empty");
    if (empty) empty.remove();
    var listed = new Set(list.map(function (s) { return String(s.sid); }));
    Array.from(previews.keys()).forEach(function (sid) { if (!listed.has(sid)) stopPreview(sid); });
    list.forEach(function (s) {
      var sid = String(s.sid);
      var card = document.getElementById("s-" + sid);
      if (!card) { card = makeCard(sid); box.appendChild(card); }
      fillCard(card, s);
      startPreview(sid, card);
    });
    Array.from(box.children).sort(function (a, b) { return a.id < b.id ? -1 : a.id > b.id ? 1 : 0; })
      .forEach(function (c) { box.appendChild(c); });
  }

  async function disconnect(sid) {
    if (!confirm("この接続を切ります。よろしいですか?")) return;
    try {
      var r = await fetch("/sessions/" + encodeURIComponent(sid), { method: "DELETE", headers: authHeaders() });
      if (r.status === 401) { needToken(); return; }
      if (!r.ok) {
        var msg = "切断できません (" + r.status + ")";
        try { var j = await r.json(); if (j && typeof j.error === "string") msg = j.error; } catch (e) {}
        showBanner(msg);
        return;
      }
      stopPreview(sid);
      var card = document.getElementById("s-" + sid);
      if (card) card.remove();
    } catch (e) {
      showBanner(e && e.message ? e.message : String(e));
    }
  }

  function openWithToken() {
    var v = $("token-input").value.trim();
    token = v;
    try { sessionStorage.setItem(KEY, v); } catch (e) {}
    $("token-input").value = "";
    refresh();
  }
  $("token-open").addEventListener("click", openWithToken);
  $("token-input").addEventListener("keydown", function (e) {
    if (e.key === "Enter") { e.preventDefault(); $("token-open").click(); }
  });

  token = readToken();
  health();
  refresh();
  setInterval(health, 3000);
  setInterval(refresh, 2000);
})();
</script>
</body>
</html>
)ORVIKPAGE";

}  // namespace orvik::api
