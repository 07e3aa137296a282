'use strict';
// The page's one script, assembled from the files of ui/js in name order. Every file adds its
// functions and state to the one script scope; the last one starts the page.

// The shell's script interface, installed before this script runs.
const SHELL = window.__VS__;
// The page's language: the plural rules of the words and the number formats follow it.
const LANG = document.documentElement.lang || 'en';
// The string catalog; without one every word shows as its key.
const WORDS = window.VS_STRINGS && typeof window.VS_STRINGS === 'object' ? window.VS_STRINGS : {};
const PLURALS = new Intl.PluralRules(LANG);

const $ = (id) => document.getElementById(id);
const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// Letters of the scripts written right to left (Hebrew, Arabic, Syriac, Thaana, N'Ko, Samaritan,
// Mandaic, their presentation forms, and the historic ones of the supplementary planes).
const RTL = /[\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefc\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;

// A name set into other text keeps its own order: one holding right-to-left letters is isolated
// from the words around it (FSI ... PDI).
function iso(v) {
  const s = String(v);
  return RTL.test(s) ? '\u2068' + s + '\u2069' : s;
}

// The text of a catalog key, its {name} placeholders filled from args. Arguments go in as they
// are, but isolated (iso): whoever puts the result into markup escapes them first.
function t(key, args) {
  args = args && typeof args === 'object' ? args : {};
  let text = own(WORDS, key) ? WORDS[key] : undefined;
  if (text && typeof text === 'object') {
    const n = args.n;
    const form = n === undefined || n === null || n === '' ? 'other' : PLURALS.select(Number(n));
    text = typeof text[form] === 'string' ? text[form] : text.other;
  }
  if (typeof text !== 'string') return key;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) => {
    const v = own(args, name) ? args[name] : undefined;
    return v === undefined || v === null ? whole : iso(v);
  });
}

// A failure in words: a problem record by its key, anything else as the unexpected problem.
function words(failure) {
  if (failure && typeof failure === 'object' && typeof failure.key === 'string' && failure.key) {
    return t(failure.key, failure.args);
  }
  return t('problem.unexpected');
}

// The particulars of a failure, for a tooltip: a problem's detail, else the value as text.
function detailOf(failure) {
  if (failure && typeof failure === 'object' && typeof failure.key === 'string') {
    return typeof failure.detail === 'string' ? failure.detail : '';
  }
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === 'object') {
    try {
      return JSON.stringify(failure);
    } catch (e) {
      return String(failure);
    }
  }
  return failure === undefined || failure === null ? '' : String(failure);
}

// Fills the words of the static markup. Runs once, at load, before any markup is built.
function localize(root = document) {
  for (const el of root.querySelectorAll('[data-t]')) el.textContent = t(el.dataset.t);
  for (const el of root.querySelectorAll('[data-t-html]')) el.innerHTML = t(el.dataset.tHtml);
  for (const [attr, data] of [['aria-label', 'tAriaLabel'], ['title', 'tTitle'], ['placeholder', 'tPlaceholder']]) {
    const sel = '[data-t-' + attr + ']';
    for (const el of root.querySelectorAll(sel)) el.setAttribute(attr, t(el.dataset[data]));
  }
}

localize();
