// @ts-check
// Values the build may replace when it embeds the pages.
export const PRIVACY_POLICY_URL = 'https://velmora.example/privacy';
