// What every test page uses: report(name, value) sends a result to the test's
// report server; attempt(fn) runs one bridge call and describes its outcome.
const reportTarget = (() => {
  const port = new URLSearchParams(location.search).get('report');
  return port ? `http://127.0.0.1:${port}/report` : '/report';
})();

function report(name, value) {
  return fetch(reportTarget, {
    method: 'POST',
    body: JSON.stringify({ name, value: value === undefined ? null : value }),
  }).catch(() => {});
}

async function attempt(fn) {
  try {
    return { ok: true, value: await fn() };
  } catch (e) {
    return { ok: false, kind: e && e.kind, message: String(e && e.message) };
  }
}
