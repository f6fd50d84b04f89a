// Back-end answers the main page starts with; tests override what they need.

export function defaultSettings(overrides = {}) {
  return {
    microphone: 'default',
    whisperModel: 'cloud-indic-v1',
    modelDir: '',
    toggleHotkey: 'CmdOrCtrl+Shift+Space',
    pushToTalkHotkey: 'CapsLock',
    language: 'en',
    initialPrompt: '',
    saveTranscriptions: true,
    keepAudioClips: false,
    fixupHotkey: 'CmdOrCtrl+Shift+Semicolon',
    streamingCaptions: false,
    vadSilenceMs: 0,
    loginStartup: false,
    startHiddenOnLogin: true,
    prewarmMicrophone: true,
    formAwareDictation: true,
    cloudLanguage: 'unknown',
    cloudMode: 'transcribe',
    googleSub: '',
    googleEmail: '',
    googleGivenName: '',
    googleFamilyName: '',
    googleName: '',
    googlePicture: '',
    idToken: '',
    idTokenExpiresAt: 0,
    refreshToken: '',
    ...overrides,
  };
}

export const SIGNED_IN = {
  signed_in: true,
  email: 'asha@example.com',
  google_sub: '1234',
  given_name: 'Asha',
  family_name: 'Rao',
  name: 'Asha Rao',
  picture: '',
};

export const SIGNED_OUT = {
  signed_in: false, email: '', google_sub: '', given_name: '', family_name: '', name: '', picture: '',
};

export function mainAnswers({ settings = {}, ...overrides } = {}) {
  return {
    get_settings: { value: defaultSettings(settings) },
    save_settings: { value: null },
    set_hotkey_capture_active: { value: null },
    list_microphones: {
      value: [
        { name: 'Built-in Audio Analog Stereo', is_default: true },
        { name: 'USB Headset Mono', is_default: false },
      ],
    },
    check_model_downloaded: { value: true },
    resolved_model_dir: { value: '/home/asha/.local/share/com.velmora.app' },
    signin_status: { value: SIGNED_IN },
    db_health: { value: { transcriptions: 12, corrections: 3, vocabulary: 2, app_profiles: 1, snippets: 4 } },
    list_top_corrections: { value: [] },
    list_top_vocabulary: { value: [] },
    usage_window: { value: { words: 0, dictations: 0, duration_ms_total: 0, edited: 0, avg_latency_ms: 0 } },
    daily_buckets: { value: [] },
    app_breakdown: { value: [] },
    list_app_profiles: { value: [] },
    list_snippets: { value: [] },
    history_warning: { value: null },
    ...overrides,
  };
}

/** Waits until the main page has decided between the sign-in screen and the control room. */
export async function mainReady(opened) {
  await opened.page.waitForFunction(() => window.__mock.calls.some((c) => c.name === 'signin_status'));
  await opened.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}
