// Injected into the window "main" by the shell's test hook: opens the call
// window through the commands, checks that a second call is refused while it
// is open, hangs it up and waits until the shell has destroyed it.
(async function () {
  const report = (text) => { document.title = 'probe-done ' + text; };
  const within = (ms, what, p) =>
    Promise.race([p, new Promise((_, reject) => setTimeout(() => reject(what + ' timed out'), ms))]);
  try {
    const b = window.__KOR__;
    if (!b) return report('FAIL no bridge');
    let resolveState;
    const closed = new Promise((resolve) => { resolveState = resolve; });
    const handler = b.registerReceiver((message) => resolveState(message));
    await within(10000, 'listen', b.invoke('shell:event.listen', { event: 'call-state', target: { kind: 'Any' }, handler }));
    const opened = await within(10000, 'call_open', b.invoke('call_open', { conversation: 'c-1', title: 'Ada & Bo', kind: 'direct', video: true }));
    let busy = '';
    try { await b.invoke('call_open', { conversation: 'c-2', title: 'Other', kind: 'group', video: false }); } catch (e) { busy = String(e); }
    const again = await within(10000, 'call_open again', b.invoke('call_open', { conversation: 'c-1', title: 'Ada & Bo', kind: 'direct', video: true }));
    await within(10000, 'call_show', b.invoke('call_show'));
    const ringing = await within(10000, 'call_ringing', b.invoke('call_ringing'));
    await within(10000, 'call_hangup', b.invoke('call_hangup'));
    const state = await within(15000, 'call-state', closed);
    // Once the window is gone another call may open.
    let reopened = '';
    try { reopened = String(await within(10000, 'call_open c-2', b.invoke('call_open', { conversation: 'c-2', title: '', kind: 'group', video: false }))); }
    catch (e) { reopened = 'failed: ' + String(e); }
    await within(10000, 'call_hangup', b.invoke('call_hangup'));
    report('OK ' + JSON.stringify({
      opened, busy, again, ringing, state: state.event, reopened,
      webrtc: typeof window.RTCPeerConnection,
    }));
  } catch (e) {
    report('FAIL ' + String(e));
  }
})();
