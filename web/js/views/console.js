// "/": a console of the client's native abilities. Every button calls a command and shows the
// answer or the error text in the journal, so the page stays usable while commands are missing.
import { h } from "../dom.js";
import { available, call, channel, errorText, listen, emit } from "../native.js";
import { parseAudioChunk, parseFrameMessage, pcm16Bytes } from "../frames.js";
import { closeToTray, setCloseToTray } from "../settings.js";

export function mount(root) {
  document.title = "Tavrix";
  const state = {
    target: null, // CaptureTargetSelection or null: the primary monitor
    micMuted: false,
    mic: null, // {stop} while the microphone is sent to a recording
    statusTimer: null,
    unlisten: [],
  };

  // ---- journal ----
  const journal = h("ol.journal", { "aria-live": "polite" });
  const note = (kind, text) => {
    const time = new Date().toLocaleTimeString("ru-RU");
    journal.prepend(h(`li.${kind}`, {}, h("span.time", {}, time), " ", text));
    while (journal.children.length > 200) journal.lastChild.remove();
  };
  // Calls a command, writes it and its answer to the journal; resolves to the answer or null.
  const run = async (command, args = {}, { quiet = false } = {}) => {
    if (!quiet) note("call", `${command} ${JSON.stringify(args, (k, v) => (v && v.constructor && v.constructor.name === "Channel" ? "<канал>" : v))}`);
    try {
      const answer = await call(command, args);
      if (!quiet) note("ok", `${command} → ${JSON.stringify(answer ?? null)}`);
      return { ok: true, answer };
    } catch (error) {
      note("error", `${command}: ${errorText(error)}`);
      return { ok: false, error: errorText(error) };
    }
  };
  const button = (text, onclick, cls = "") => h(`button${cls}`, { type: "button", onclick }, text);
  const field = (label, input) => h("label.field", {}, h("span", {}, label), input);
  const number = (value, min) => h("input", { type: "number", value, min });
  const card = (title, ...body) => h("section.card", {}, h("h2", {}, title), ...body);

  // ---- capture targets ----
  const targets = h("div.targets");
  const targetLabel = h("span.muted", {}, "главный монитор");
  const describe = (s) => (!s ? "главный монитор" : s.kind === "monitor" ? `монитор ${s.index}` : `окно «${s.title}» (pid ${s.pid})`);
  const choose = (selection, tile) => {
    state.target = selection;
    targetLabel.textContent = describe(selection);
    for (const t of targets.children) t.classList.toggle("selected", t === tile);
  };
  const loadTargets = async () => {
    targets.replaceChildren(h("p.muted", {}, "Сканирование…"));
    const { ok, answer } = await run("list_capture_targets");
    targets.replaceChildren();
    if (!ok) return targets.append(h("p.muted", {}, "Список недоступен"));
    const primary = h("button.target", { type: "button" }, h("div.thumb.empty", {}, "⌂"), h("span", {}, "Главный монитор"));
    primary.onclick = () => choose(null, primary);
    targets.append(primary);
    for (const t of answer || []) {
      const tile = h("button.target", { type: "button", title: t.title },
        h("img.thumb", { src: t.thumbnailDataUrl, alt: "" }),
        h("span", {}, t.title || describe(t.selection)));
      tile.onclick = () => choose(t.selection, tile);
      targets.append(tile);
    }
    choose(state.target, state.target ? null : primary);
  };

  // ---- recording ----
  const quality = h("select", {}, ...["compact", "balanced", "quality"].map((q) => h("option", { value: q, selected: q === "balanced" }, q)));
  const recordingDir = h("input", { type: "text", placeholder: "по умолчанию: Документы/Tavrix/Recordings" });
  const recordMic = h("input", { type: "checkbox" });
  const recordSystemAudio = h("input", { type: "checkbox", checked: true });
  const recordingStatus = h("output.status", {}, "—");
  const dir = () => recordingDir.value.trim() || null;
  const showStatus = (status) => {
    if (!status) return;
    recordingStatus.textContent = status.state === "idle" ? "не идёт" : `${status.state === "recording" ? "идёт запись" : "завершается"}: ${status.output_path}${status.error ? ` — ${status.error}` : ""}`;
    recordingStatus.dataset.state = status.state;
  };
  const refreshStatus = async (quiet) => {
    const { ok, answer } = await run("local_recording_status", {}, { quiet });
    if (ok) showStatus(answer);
    return ok ? answer : null;
  };
  const startMic = async () => {
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: { channelCount: 1, sampleRate: 48000 } });
      const context = new AudioContext({ sampleRate: 48000 });
      const source = context.createMediaStreamSource(stream);
      const processor = context.createScriptProcessor(4096, 1, 1);
      // Each chunk goes with the page's time of its first sample, taken from the audio clock (which
      // runs on while this thread is held up) so that the recording tells a pause from a late
      // chunk.
      const pageTimeOf = (contextTime) => {
          const stamp = context.getOutputTimestamp ? context.getOutputTimestamp() : null;
          return stamp && stamp.performanceTime ?
              stamp.performanceTime + (contextTime - stamp.contextTime) * 1000 :
              performance.now() + (contextTime - context.currentTime) * 1000;
      };
      processor.onaudioprocess = (e) => {
        const samples = state.micMuted ? new Float32Array(e.inputBuffer.length) : e.inputBuffer.getChannelData(0);
        const time = pageTimeOf(e.playbackTime - e.inputBuffer.duration);
        call('push_mic_audio_chunk', {chunk: Array.from(pcm16Bytes(samples)), time})
            .catch(() => {});
      };
      source.connect(processor);
      processor.connect(context.destination);
      state.mic = { stop: () => { processor.disconnect(); source.disconnect(); stream.getTracks().forEach((t) => t.stop()); context.close(); } };
      note("ok", "микрофон подключён к записи");
    } catch (error) {
      note("error", `микрофон: ${errorText(error)}`);
    }
  };
  const stopMic = () => {
    if (state.mic) state.mic.stop();
    state.mic = null;
  };
  const startRecording = async () => {
    const { ok } = await run("start_local_recording", {
      quality: quality.value, recordingDir: dir(), target: state.target,
      recordMic: recordMic.checked, recordSystemAudio: recordSystemAudio.checked,
    });
    if (ok && recordMic.checked) await startMic();
    await refreshStatus(true);
  };
  const stopRecording = async () => {
    stopMic();
    await run("stop_local_recording");
    await refreshStatus(true);
  };
  state.statusTimer = setInterval(() => {
    if (available() && recordingStatus.dataset.state && recordingStatus.dataset.state !== "idle") refreshStatus(true);
  }, 2000);

  // ---- native share ----
  const preview = h("canvas.preview", { width: 320, height: 180 });
  const shareStats = h("output.status", {}, "не идёт");
  const fps = number(15, 1);
  const share = { frames: 0, since: 0, audio: 0, peak: 0 };
  const drawFrame = (message) => {
    let ended = false;
    try {
      const frame = parseFrameMessage(message);
      if (frame.ended) {
        ended = true;
        shareStats.textContent = "не идёт";
        return note("error", "демонстрация экрана закончилась: источник больше недоступен");
      }
      if (preview.width !== frame.width || preview.height !== frame.height) {
        preview.width = frame.width;
        preview.height = frame.height;
      }
      preview.getContext("2d").putImageData(new ImageData(frame.rgba, frame.width, frame.height), 0, 0);
      share.frames += 1;
      const seconds = (performance.now() - share.since) / 1000;
      shareStats.textContent = `${frame.width}×${frame.height}, кадров: ${share.frames}, ${(share.frames / Math.max(seconds, 0.001)).toFixed(1)} к/с`;
    } catch (error) {
      note("error", errorText(error));
    } finally {
      if (!ended) call("ack_native_screen_share_frame").catch(() => {});
    }
  };
  const startShare = async () => {
    share.frames = 0;
    share.since = performance.now();
    let frames;
    try {
      frames = channel(drawFrame);
    } catch (error) {
      return note("error", `start_native_screen_share: ${errorText(error)}`);
    }
    const { ok } = await run("start_native_screen_share", { target: state.target, fps: Number(fps.value) || 15, channel: frames });
    shareStats.textContent = ok ? "ожидание кадров…" : "не идёт";
  };
  const stopShare = async () => {
    await run("stop_native_screen_share");
    shareStats.textContent = "не идёт";
  };
  const meter = h("meter", { min: 0, max: 1, value: 0 });
  const audioStats = h("output.status", {}, "не идёт");
  const startShareAudio = async () => {
    let audio;
    try {
      audio = channel((message) => {
        try {
          const chunk = parseAudioChunk(message);
          share.audio += 1;
          meter.value = chunk.peak;
          audioStats.textContent = `пакетов: ${share.audio}, ${chunk.frames} кадров в последнем`;
        } catch (error) {
          note("error", errorText(error));
        }
      });
    } catch (error) {
      return note("error", `start_native_screen_share_audio: ${errorText(error)}`);
    }
    share.audio = 0;
    const { ok } = await run("start_native_screen_share_audio", { channel: audio });
    audioStats.textContent = ok ? "ожидание звука…" : "не идёт";
  };
  const stopShareAudio = async () => {
    await run("stop_native_screen_share_audio");
    audioStats.textContent = "не идёт";
    meter.value = 0;
  };

  // ---- remote control ----
  const remoteSwitch = h("input", { type: "checkbox" });
  const frameRect = { x: number(100, undefined), y: number(100, undefined), width: number(800, 1), height: number(600, 1) };
  const setRemote = async (on) => {
    remoteSwitch.checked = on;
    await run("remote_control_set_enabled", { enabled: on });
    await run("remote_control_set_tray_active", { active: on });
    if (!on) await run("remote_control_hide_frame");
  };
  remoteSwitch.onchange = () => setRemote(remoteSwitch.checked);
  const showFrame = () => run("remote_control_show_frame", {
    x: Number(frameRect.x.value), y: Number(frameRect.y.value),
    width: Number(frameRect.width.value), height: Number(frameRect.height.value),
  });

  // ---- annotation ----
  // Monitors are counted from 1 on this page, as the capture tiles count them; the annotation
  // commands take the place in the monitor list, from 0.
  const monitorIndex = h("input", { type: "number", min: 1, placeholder: "где указатель" });
  const monitorArg = () => (monitorIndex.value === "" ? { monitorIndex: null } : { monitorIndex: Number(monitorIndex.value) - 1 });
  const interactive = h("input", { type: "checkbox" });
  const keepVisible = h("input", { type: "checkbox", checked: true });
  const setInteractive = () => run("set_annotation_interactive", { interactive: interactive.checked, keepVisible: keepVisible.checked });
  interactive.onchange = setInteractive;
  keepVisible.onchange = setInteractive;

  // ---- test overlay ----
  const overlayRect = { x: number(200, undefined), y: number(200, undefined), width: number(480, undefined), height: number(270, undefined) };
  const updateOverlay = () => run("update_overlay_rect", {
    x: Number(overlayRect.x.value), y: Number(overlayRect.y.value),
    width: Number(overlayRect.width.value), height: Number(overlayRect.height.value),
  });

  // ---- desktop: notification, file chooser, external address ----
  const notificationTitle = h("input", { type: "text", value: "Tavrix" });
  const notificationBody = h("input", { type: "text", value: "Проверка уведомления" });
  const notify = () => run("plugin:notification|notify", { options: { title: notificationTitle.value, body: notificationBody.value } });
  const chooseFile = () => run("plugin:dialog|open", { options: { title: "Выбор файла" } });
  const address = h("input", { type: "text", value: "https://example.com/", placeholder: "https://…, mailto:…, tel:…" });
  const openAddress = () => run("plugin:shell|open", { path: address.value.trim() });

  // ---- settings ----
  const closeToTrayBox = h("input", { type: "checkbox", checked: closeToTray() });
  closeToTrayBox.onchange = () => {
    setCloseToTray(closeToTrayBox.checked);
    emit("desktop://set-close-to-tray", closeToTrayBox.checked).then(
      () => note("ok", `сворачивать в трей: ${closeToTrayBox.checked ? "да" : "нет"}`),
      (error) => note("error", `desktop://set-close-to-tray: ${errorText(error)}`));
  };
  const micState = h("output.status", {}, "микрофон включён");
  const toggleMute = () => {
    state.micMuted = !state.micMuted;
    micState.textContent = state.micMuted ? "микрофон выключен" : "микрофон включён";
    micState.dataset.state = state.micMuted ? "muted" : "";
  };
  const settings = card("Настройки",
    h("label.check", {}, closeToTrayBox, " Закрытие окна сворачивает Tavrix в трей"),
    h("div.row", {}, micState, button("Микрофон вкл/выкл", toggleMute)));

  const rectFields = (rect) => h("div.row", {}, field("x", rect.x), field("y", rect.y), field("ширина", rect.width), field("высота", rect.height));

  root.append(
    h("header.topbar", {},
      h("div.brand", {}, h("span.mark", {}, "T"), h("span", {}, "Tavrix")),
      h("span.bridge", { "data-on": String(available()) }, available() ? "клиент подключён" : "клиент недоступен")),
    h("main.console", {},
      h("div.column", {},
        card("Источники захвата",
          h("div.row", {}, button("Обновить список", loadTargets, ".primary"), h("span", {}, "Выбран: "), targetLabel),
          targets),
        card("Локальная запись",
          h("div.row", {}, field("Качество", quality), field("Папка", recordingDir)),
          h("div.row", {}, h("label.check", {}, recordMic, " Микрофон"), h("label.check", {}, recordSystemAudio, " Звук системы / окна")),
          h("div.row", {},
            button("Начать", startRecording, ".primary"), button("Остановить", stopRecording),
            button("Состояние", () => refreshStatus(false)), button("Открыть папку", () => run("open_local_recording_dir", { recordingDir: dir() }))),
          h("div.row", {}, h("span", {}, "Запись: "), recordingStatus)),
        card("Нативная демонстрация экрана",
          h("div.row", {}, field("Кадров в секунду", fps), button("Начать", startShare, ".primary"), button("Остановить", stopShare)),
          preview, shareStats,
          h("div.row", {}, h("span", {}, "Звук демонстрации: "), button("Включить", startShareAudio), button("Выключить", stopShareAudio), meter),
          audioStats)),
      h("div.column", {},
        card("Удалённое управление",
          h("label.check", {}, remoteSwitch, " Разрешить удалённое управление"),
          rectFields(frameRect),
          h("div.row", {},
            button("Показать рамку", showFrame), button("Скрыть рамку", () => run("remote_control_hide_frame")),
            button("Отпустить всё", () => run("remote_control_release_all")),
            button("Разрешение ввода", () => run("remote_control_input_permission")))),
        card("Аннотации на экране",
          h("div.row", {}, field("Монитор", monitorIndex),
            button("Подготовить", () => run("prewarm_annotation_overlay", monitorArg())),
            button("Открыть", () => run("open_annotation_overlay", monitorArg()), ".primary"),
            button("Закрыть", () => run("close_annotation_overlay"))),
          h("div.row", {}, h("label.check", {}, interactive, " Рисование"), h("label.check", {}, keepVisible, " Не скрывать холст")),
          h("div.row", {},
            button("Холст виден?", () => run("is_annotation_canvas_visible")),
            button("Панель видна?", () => run("is_annotation_toolbar_visible")))),
        card("Тестовое окно видео-оверлея",
          h("div.row", {}, button("Открыть", () => run("start_overlay_spike"), ".primary"), button("Закрыть", () => run("stop_overlay_spike"))),
          rectFields(overlayRect),
          h("div.row", {}, button("Переместить", updateOverlay))),
        card("Рабочий стол",
          h("div.row", {}, field("Заголовок", notificationTitle), field("Текст", notificationBody)),
          h("div.row", {}, button("Показать уведомление", notify), button("Выбрать файл…", chooseFile)),
          h("div.row", {}, field("Адрес", address), button("Открыть адрес", openAddress))),
        settings,
        card("Журнал", journal))));

  // ---- tray events ----
  const subscribe = (name, handler) =>
    listen(name, handler).then((stop) => state.unlisten.push(stop), () => {});
  subscribe("tray://open-settings", () => {
    settings.scrollIntoView({ behavior: "smooth", block: "center" });
    settings.classList.remove("flash");
    void settings.offsetWidth;
    settings.classList.add("flash");
    note("ok", "трей: настройки");
  });
  subscribe("tray://toggle-mute", () => {
    toggleMute();
    note("ok", `трей: ${state.micMuted ? "микрофон выключен" : "микрофон включён"}`);
  });
  subscribe("tray://remote-control-stop", () => {
    note("ok", "трей: остановить удалённое управление");
    setRemote(false);
  });
  subscribe("annotation://closed", () => {
    interactive.checked = false;
    note("ok", "аннотации закрыты");
  });

  if (!available()) note("error", "Клиент недоступен: команды будут отвечать ошибкой");
  else refreshStatus(true);

  return () => {
    clearInterval(state.statusTimer);
    stopMic();
    for (const stop of state.unlisten) if (typeof stop === "function") stop();
  };
}
