// The device page: reads /api/data and shows it; edits go to the API with the session cookie.
window.cvwebStarted = true;

const app = document.getElementById("app");

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = text;
  if (cls) e.className = cls;
  return e;
}

async function api(path, opts = {}) {
  const res = await fetch("./api/" + path, Object.assign({ credentials: "same-origin" }, opts));
  if (!res.ok) throw new Error(path + ": " + res.status + " " + (await res.text()).trim());
  const t = await res.text();
  return t ? JSON.parse(t) : null;
}

function show(data) {
  app.replaceChildren();
  const h = el("h1", data.DeviceName || "(unnamed)");
  h.id = "device-name";
  app.append(h);
  const dl = el("dl");
  const rows = [
    ["State", data.Status],
    ["IPv4", data.IPv4],
    ["IPv6", data.IPv6],
    ["Domain", data.TailnetName],
    ["Version", data.IPNVersion],
  ];
  for (const [k, v] of rows) {
    dl.append(el("dt", k), el("dd", v || "-"));
  }
  app.append(dl);
}

async function main() {
  try {
    show(await api("data"));
  } catch (e) {
    app.replaceChildren(el("p", String(e.message), "error"));
  }
}

window.cvweb = { api };
main();
