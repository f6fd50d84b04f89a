// @ts-check
// Refreshes of the sections that the frame starts (at start-up, on a sidebar
// click, after "learning://changed"). The Dashboard, Apps and Snippets
// sections put their own refresh here when they load.
export const sectionRefresh = {
  dashboard: async () => {},
  apps: async () => {},
  snippets: async () => {},
};
