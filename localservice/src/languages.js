// The speech languages the service offers. `model` lists the recognition models that carry a language;
// the pages keep only those with "default", so some entries deliberately lack it.

const D = ['default'];
const DP = ['default', 'professional'];
const P = ['professional'];

// [key, name, nativeName, zh-CN, de-DE, fr-FR, model]; the "en-US" name is `name`.
const TABLE = [
  ['zh', 'Chinese (Simplified)', '中文(简体)', '中文(简体)', 'Chinesisch (vereinfacht)', 'Chinois (simplifié)', DP],
  ['zh-TW', 'Chinese (Traditional)', '中文(繁體)', '中文(繁体)', 'Chinesisch (traditionell)', 'Chinois (traditionnel)', D],
  ['yue', 'Cantonese', '粵語', '粤语', 'Kantonesisch', 'Cantonais', D],
  ['en', 'English', 'English', '英语', 'Englisch', 'Anglais', DP],
  ['ja', 'Japanese', '日本語', '日语', 'Japanisch', 'Japonais', DP],
  ['ko', 'Korean', '한국어', '韩语', 'Koreanisch', 'Coréen', DP],
  ['fr', 'French', 'Français', '法语', 'Französisch', 'Français', DP],
  ['de', 'German', 'Deutsch', '德语', 'Deutsch', 'Allemand', DP],
  ['es', 'Spanish', 'Español', '西班牙语', 'Spanisch', 'Espagnol', DP],
  ['it', 'Italian', 'Italiano', '意大利语', 'Italienisch', 'Italien', D],
  ['pt', 'Portuguese', 'Português', '葡萄牙语', 'Portugiesisch', 'Portugais', D],
  ['ru', 'Russian', 'Русский', '俄语', 'Russisch', 'Russe', DP],
  ['ar', 'Arabic', 'العربية', '阿拉伯语', 'Arabisch', 'Arabe', D],
  ['he', 'Hebrew', 'עברית', '希伯来语', 'Hebräisch', 'Hébreu', P],
  ['fa', 'Persian', 'فارسی', '波斯语', 'Persisch', 'Persan', P],
  ['ur', 'Urdu', 'اردو', '乌尔都语', 'Urdu', 'Ourdou', P],
  ['hi', 'Hindi', 'हिन्दी', '印地语', 'Hindi', 'Hindi', D],
  ['th', 'Thai', 'ไทย', '泰语', 'Thailändisch', 'Thaï', D],
  ['vi', 'Vietnamese', 'Tiếng Việt', '越南语', 'Vietnamesisch', 'Vietnamien', D],
  ['id', 'Indonesian', 'Bahasa Indonesia', '印尼语', 'Indonesisch', 'Indonésien', D],
  ['ms', 'Malay', 'Bahasa Melayu', '马来语', 'Malaiisch', 'Malais', D],
  ['tr', 'Turkish', 'Türkçe', '土耳其语', 'Türkisch', 'Turc', D],
  ['nl', 'Dutch', 'Nederlands', '荷兰语', 'Niederländisch', 'Néerlandais', D],
  ['pl', 'Polish', 'Polski', '波兰语', 'Polnisch', 'Polonais', D],
  ['sv', 'Swedish', 'Svenska', '瑞典语', 'Schwedisch', 'Suédois', P],
  ['uk', 'Ukrainian', 'Українська', '乌克兰语', 'Ukrainisch', 'Ukrainien', P],
  ['el', 'Greek', 'Ελληνικά', '希腊语', 'Griechisch', 'Grec', []],
];

function item([key, name, nativeName, zh, de, fr, model]) {
  return {
    key,
    name,
    nativeName,
    model: [...model],
    i18n: { name: { 'zh-CN': zh, 'en-US': name, 'de-DE': de, 'fr-FR': fr } },
  };
}

// Cantonese is recognised but translated into written Chinese, so it is no translation target.
const NOT_A_TARGET = new Set(['yue']);

export function languageList() {
  return {
    source: TABLE.map(item),
    target: TABLE.filter(([key]) => !NOT_A_TARGET.has(key)).map(item),
    version: '2026.12',
  };
}
