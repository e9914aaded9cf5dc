// The audio and video section: device lists, the microphone test with its
// level meter, the test sound through the call's output settings, and the
// camera preview. A missing device or a refused permission ends its test and
// says so in the error line.

import { Camera, Headphones, Mic, MonitorUp } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import {
  NO_DEVICES,
  applyOutput,
  cameraConstraints,
  canChooseOutput,
  listMediaDevices,
  micConstraints,
  type MediaDeviceLists,
} from '../../app/media';
import type { Prefs } from '../../app/prefs';
import { Button, Card, Field, Segmented, Select, Switch, joinClasses } from '../../components';
import { useI18n } from '../../i18n/I18nProvider';
import { playMessageBlip } from '../chat/tones';
import { useLatest } from '../common';

type SetPref = <K extends keyof Prefs>(key: K, value: Prefs[K]) => void;

function DeviceSelect({
  label,
  devices,
  named,
  value,
  onChange,
}: {
  label: string;
  devices: MediaDeviceInfo[];
  named: boolean;
  value: string;
  onChange: (v: string) => void;
}) {
  const { t } = useI18n();
  return (
    <Field label={t('av.device')}>
      {(id) => (
        <Select id={id} value={value} onChange={(e) => onChange(e.target.value)}>
          <option value="">{t('av.default')}</option>
          {devices.map((d, i) => (
            <option key={d.deviceId} value={d.deviceId}>
              {named && d.label ? d.label : `${label} ${i + 1}`}
            </option>
          ))}
        </Select>
      )}
    </Field>
  );
}

function stopStream(stream: MediaStream | null) {
  stream?.getTracks().forEach((track) => track.stop());
}

export function AvSettings({ prefs, setPref }: { prefs: Prefs; setPref: SetPref }) {
  const { t } = useI18n();
  const [lists, setLists] = useState<MediaDeviceLists>(NO_DEVICES);
  const [testing, setTesting] = useState(false);
  const [level, setLevel] = useState(0);
  const [previewing, setPreviewing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const videoRef = useRef<HTMLVideoElement>(null);
  const prefsRef = useLatest(prefs);

  const reload = () => {
    void listMediaDevices().then(setLists);
  };

  useEffect(() => {
    reload();
    const md = navigator.mediaDevices;
    if (!md?.addEventListener) return;
    md.addEventListener('devicechange', reload);
    return () => md.removeEventListener('devicechange', reload);
  }, []);

  // The microphone test: restarts when the device or a processing switch changes.
  useEffect(() => {
    if (!testing) return;
    let stream: MediaStream | null = null;
    let ctx: AudioContext | null = null;
    let frame = 0;
    let live = true;
    (async () => {
      try {
        if (!navigator.mediaDevices?.getUserMedia) throw new Error('no media devices');
        stream = await navigator.mediaDevices.getUserMedia({ audio: micConstraints(prefsRef.current), video: false });
        if (!live) {
          stopStream(stream);
          return;
        }
        reload();
        ctx = new AudioContext();
        const analyser = ctx.createAnalyser();
        analyser.fftSize = 1024;
        ctx.createMediaStreamSource(stream).connect(analyser);
        const samples = new Float32Array(1024);
        const tick = () => {
          analyser.getFloatTimeDomainData(samples);
          let sum = 0;
          for (const s of samples) sum += s * s;
          setLevel(Math.min(1, 4 * Math.sqrt(sum / samples.length)));
          frame = requestAnimationFrame(tick);
        };
        frame = requestAnimationFrame(tick);
      } catch {
        if (!live) return;
        setError(t('err.call_mic_denied'));
        setTesting(false);
      }
    })();
    return () => {
      live = false;
      cancelAnimationFrame(frame);
      stopStream(stream);
      ctx?.close().catch(() => undefined);
      setLevel(0);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [testing, prefs.audio_input, prefs.echo_cancellation, prefs.noise_suppression, prefs.auto_gain]);

  // The camera preview: restarts when the camera or the quality changes.
  useEffect(() => {
    if (!previewing) return;
    let stream: MediaStream | null = null;
    let live = true;
    (async () => {
      try {
        if (!navigator.mediaDevices?.getUserMedia) throw new Error('no media devices');
        stream = await navigator.mediaDevices.getUserMedia({ video: cameraConstraints(prefsRef.current), audio: false });
        if (!live) {
          stopStream(stream);
          return;
        }
        reload();
        if (videoRef.current) videoRef.current.srcObject = stream;
      } catch {
        if (!live) return;
        setError(t('err.call_camera_denied'));
        setPreviewing(false);
      }
    })();
    return () => {
      live = false;
      stopStream(stream);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [previewing, prefs.video_input, prefs.video_quality]);

  const testSound = () => {
    try {
      const ctx = new AudioContext();
      const out = ctx.createMediaStreamDestination();
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      const now = ctx.currentTime;
      osc.type = 'sine';
      osc.frequency.value = 880;
      gain.gain.setValueAtTime(0.0001, now);
      gain.gain.exponentialRampToValueAtTime(0.2, now + 0.02);
      gain.gain.exponentialRampToValueAtTime(0.0001, now + 0.6);
      osc.connect(gain).connect(out);
      const audio = new Audio();
      audio.srcObject = out.stream;
      applyOutput(audio, prefsRef.current);
      audio.play().catch(() => playMessageBlip());
      osc.start();
      osc.stop(now + 0.7);
      setTimeout(() => ctx.close().catch(() => undefined), 1000);
    } catch {
      // no sound can be made on this page
    }
  };

  const volume = prefs.output_volume;
  return (
    <div className="kv-stack">
      {!lists.named && <p className="kv-hint">{t('av.namesHidden')}</p>}
      {error && (
        <p className="cl-av-error" role="alert">
          {error}
        </p>
      )}
      <Card title={<IconTitle icon={<Mic size={16} />} text={t('av.microphone')} />}>
        <div className="kv-stack">
          <DeviceSelect
            label={t('av.microphone')}
            devices={lists.audioInputs}
            named={lists.named}
            value={prefs.audio_input}
            onChange={(v) => setPref('audio_input', v)}
          />
          <div className="cl-av-row">
            <Button
              variant={testing ? 'secondary' : 'primary'}
              onClick={() => {
                setError(null);
                setTesting((v) => !v);
              }}
            >
              {testing ? t('av.stopTest') : t('av.testMic')}
            </Button>
            <div
              className="cl-meter"
              role="meter"
              aria-label={t('av.level')}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(level * 100)}
            >
              <span style={{ width: `${Math.round(level * 100)}%` }} />
            </div>
          </div>
          <Switch label={t('av.echo')} description={t('av.echoDesc')} checked={prefs.echo_cancellation} onChange={(v) => setPref('echo_cancellation', v)} />
          <Switch label={t('av.noise')} description={t('av.noiseDesc')} checked={prefs.noise_suppression} onChange={(v) => setPref('noise_suppression', v)} />
          <Switch label={t('av.gain')} description={t('av.gainDesc')} checked={prefs.auto_gain} onChange={(v) => setPref('auto_gain', v)} />
        </div>
      </Card>
      <Card title={<IconTitle icon={<Headphones size={16} />} text={t('av.speaker')} />}>
        <div className="kv-stack">
          {canChooseOutput() ? (
            <DeviceSelect
              label={t('av.speaker')}
              devices={lists.audioOutputs}
              named={lists.named}
              value={prefs.audio_output}
              onChange={(v) => setPref('audio_output', v)}
            />
          ) : (
            <p className="kv-hint">{t('av.outputSystem')}</p>
          )}
          <Field label={t('av.volume', { n: volume })}>
            {(id) => (
              <input
                id={id}
                className="cl-range"
                type="range"
                min={0}
                max={100}
                step={5}
                value={volume}
                onChange={(e) => setPref('output_volume', Number(e.target.value))}
              />
            )}
          </Field>
          <div>
            <Button onClick={testSound}>{t('av.testSound')}</Button>
          </div>
        </div>
      </Card>
      <Card title={<IconTitle icon={<Camera size={16} />} text={t('av.camera')} />}>
        <div className="kv-stack">
          <DeviceSelect
            label={t('av.camera')}
            devices={lists.videoInputs}
            named={lists.named}
            value={prefs.video_input}
            onChange={(v) => setPref('video_input', v)}
          />
          <div className="kv-field">
            <span className="kv-label">{t('av.quality')}</span>
            <Segmented
              ariaLabel={t('av.quality')}
              options={[
                { value: 'hd', label: t('av.hd') },
                { value: 'sd', label: t('av.sd') },
              ]}
              value={prefs.video_quality === 'sd' ? 'sd' : 'hd'}
              onChange={(v) => setPref('video_quality', v)}
            />
          </div>
          <Switch label={t('av.mirror')} description={t('av.mirrorDesc')} checked={prefs.mirror_self} onChange={(v) => setPref('mirror_self', v)} />
          <div>
            <Button
              variant={previewing ? 'secondary' : 'primary'}
              onClick={() => {
                setError(null);
                setPreviewing((v) => !v);
              }}
            >
              {previewing ? t('av.stopPreview') : t('av.preview')}
            </Button>
          </div>
          {previewing && (
            <video ref={videoRef} className={joinClasses('cl-av-preview', prefs.mirror_self && 'mirror')} muted playsInline autoPlay />
          )}
        </div>
      </Card>
      <Card title={<IconTitle icon={<MonitorUp size={16} />} text={t('av.screen')} />}>
        <div className="kv-stack">
          <div className="kv-field">
            <span className="kv-label">{t('av.screenContent')}</span>
            <Segmented
              ariaLabel={t('av.screenContent')}
              options={[
                { value: 'detail', label: t('av.screenDetail') },
                { value: 'motion', label: t('av.screenMotion') },
              ]}
              value={prefs.screen_content === 'motion' ? 'motion' : 'detail'}
              onChange={(v) => setPref('screen_content', v)}
            />
          </div>
          <p className="kv-hint">{t('av.screenDesc')}</p>
        </div>
      </Card>
    </div>
  );
}

function IconTitle({ icon, text }: { icon: React.ReactNode; text: string }) {
  return (
    <span className="cl-icon-title">
      <span aria-hidden="true">{icon}</span> {text}
    </span>
  );
}
