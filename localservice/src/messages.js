// Texts of the service's replies in the four interface locales. The pages send their stored locale as
// "Accept-Language"; anything unknown gets English, no header (or "*") gets Chinese like the pages' default.

const TEXTS = {
  ok: { 'zh-CN': '成功', 'en-US': 'Success', 'de-DE': 'Erfolg', 'fr-FR': 'Succès' },
  badRequest: {
    'zh-CN': '请求参数错误',
    'en-US': 'Invalid request parameters',
    'de-DE': 'Ungültige Anfrageparameter',
    'fr-FR': 'Paramètres de requête invalides',
  },
  unknownApp: {
    'zh-CN': '不支持的应用',
    'en-US': 'Unsupported application',
    'de-DE': 'Nicht unterstützte Anwendung',
    'fr-FR': 'Application non prise en charge',
  },
  notFound: { 'zh-CN': '接口不存在', 'en-US': 'Not found', 'de-DE': 'Nicht gefunden', 'fr-FR': 'Introuvable' },
  methodNotAllowed: {
    'zh-CN': '请求方法不支持',
    'en-US': 'Method not allowed',
    'de-DE': 'Methode nicht erlaubt',
    'fr-FR': 'Méthode non autorisée',
  },
  tooLarge: {
    'zh-CN': '请求内容过大',
    'en-US': 'Request body too large',
    'de-DE': 'Anfrage zu groß',
    'fr-FR': 'Requête trop volumineuse',
  },
  unauthorized: {
    'zh-CN': '登录已失效，请重新登录',
    'en-US': 'Your session has expired. Please log in again.',
    'de-DE': 'Ihre Sitzung ist abgelaufen. Bitte melden Sie sich erneut an.',
    'fr-FR': 'Votre session a expiré. Veuillez vous reconnecter.',
  },
  forbidden: {
    'zh-CN': '无权访问',
    'en-US': 'Access denied',
    'de-DE': 'Zugriff verweigert',
    'fr-FR': 'Accès refusé',
  },
  loginElsewhere: {
    'zh-CN': '您的账号已在其他设备登录',
    'en-US': 'Your account has been signed in on another device',
    'de-DE': 'Ihr Konto wurde auf einem anderen Gerät angemeldet',
    'fr-FR': 'Votre compte est connecté sur un autre appareil',
  },
  userNotFound: {
    'zh-CN': '用户不存在',
    'en-US': 'User not found',
    'de-DE': 'Benutzer nicht gefunden',
    'fr-FR': 'Utilisateur introuvable',
  },
  phoneNotExist: {
    'zh-CN': '该手机号未注册',
    'en-US': 'This phone number is not registered',
    'de-DE': 'Diese Telefonnummer ist nicht registriert',
    'fr-FR': "Ce numéro de téléphone n'est pas enregistré",
  },
  emailNotExist: {
    'zh-CN': '该邮箱未注册',
    'en-US': 'This email address is not registered',
    'de-DE': 'Diese E-Mail-Adresse ist nicht registriert',
    'fr-FR': "Cette adresse e-mail n'est pas enregistrée",
  },
  phoneOrPasswordError: {
    'zh-CN': '手机号或密码错误',
    'en-US': 'Incorrect phone number or password',
    'de-DE': 'Telefonnummer oder Passwort falsch',
    'fr-FR': 'Numéro de téléphone ou mot de passe incorrect',
  },
  emailOrPasswordError: {
    'zh-CN': '邮箱或密码错误',
    'en-US': 'Incorrect email or password',
    'de-DE': 'E-Mail oder Passwort falsch',
    'fr-FR': 'E-mail ou mot de passe incorrect',
  },
  serverError: {
    'zh-CN': '服务器内部错误',
    'en-US': 'Internal server error',
    'de-DE': 'Interner Serverfehler',
    'fr-FR': 'Erreur interne du serveur',
  },
};

export const LOCALES = ['zh-CN', 'en-US', 'de-DE', 'fr-FR'];

export function replyLocale(acceptLanguage) {
  if (typeof acceptLanguage !== 'string' || acceptLanguage.trim() === '') return 'zh-CN';
  const first = acceptLanguage.split(',')[0].split(';')[0].trim().toLowerCase();
  if (first === '*' || first === '' || first.startsWith('zh')) return 'zh-CN';
  if (first.startsWith('de')) return 'de-DE';
  if (first.startsWith('fr')) return 'fr-FR';
  return 'en-US';
}

export function text(key, locale) {
  const entry = TEXTS[key];
  if (!entry) throw new Error(`no reply text ${key}`);
  return entry[locale] ?? entry['en-US'];
}
