// A stand-in page: shows what the native side answers through the bridge.
const out = document.getElementById('status');
const bridge = window.__KOR__;
if (!bridge) {
  out.textContent = 'No native bridge: opened outside the shell.';
} else {
  bridge.invoke('app_info').then(
    (info) => { out.textContent = 'app_info: ' + JSON.stringify(info, null, 2); },
    (err) => { out.textContent = 'app_info failed: ' + String(err); },
  );
}
