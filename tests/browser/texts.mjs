// Texts that the page and the room show, byte for byte (invisible characters written as escapes).
export const TEXTS = {
  noConnection: "اتصال برقرار نشد. دوباره تلاش کن.",
  requestFailed: "درخواست انجام نشد (",
  queueFull: "صف پر است. پس از دریافت پاسخ دوباره بفرست.",
  badInvite: "لینک دعوت یا کد ورود را کامل وارد کن.",
  wrongKey: "کد ورود معتبر نیست.",
  emptyLog: "اولین پیام را بنویس تا گفت\u200cوگو شروع شود.",
  waiting: " پیام در انتظار پاسخ",
  connected: "متصل",
  you: "شما",
  assistant: "دستیار",
  reconnecting: "اتصال قطع است\u061b در حال تلاش دوباره",
  saveCode: "ذخیره\u0654 کد",
  formatHere: "قالب\u200cبندی روی این دستگاه",
  tooLong: "پیام را به بخش\u200cهای کوچک\u200cتر تقسیم کن.",
};
