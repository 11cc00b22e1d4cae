// Duration and date texts shared by the pages. Pure functions.

function toNumber(v) {
  if (typeof v === 'number') return v
  if (typeof v === 'string' && v.trim() !== '') return Number(v)
  return NaN
}

// "1d 1h 1m 1s": each larger part only when it or a part above it is not 0;
// the seconds always, with two decimals when not whole. "-" for a value that
// is not a number or is negative.
export function formatDuration(value) {
  const total = toNumber(value)
  if (!Number.isFinite(total) || total < 0) return '-'
  const days = Math.floor(total / 86400)
  const hours = Math.floor((total % 86400) / 3600)
  const minutes = Math.floor((total % 3600) / 60)
  const seconds = total % 60
  const parts = []
  if (days > 0) parts.push(`${days}d`)
  if (hours > 0 || days > 0) parts.push(`${hours}h`)
  if (minutes > 0 || hours > 0 || days > 0) parts.push(`${minutes}m`)
  parts.push(Number.isInteger(seconds) ? `${seconds}s` : `${seconds.toFixed(2)}s`)
  return parts.join(' ')
}

// Seconds of "h:m:s", "m:s" or "s"; 0 when a part is not a number.
export function parseTimeToSeconds(text) {
  const parts = String(text ?? '').split(':')
  if (parts.length > 3) return 0
  let total = 0
  for (const p of parts) {
    const n = toNumber(p)
    if (!Number.isFinite(n)) return 0
    total = total * 60 + n
  }
  return total
}

const DATE_OPTIONS = {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  second: '2-digit',
}

// The convention for a date setting ("auto" means the interface language).
export function dateConvention(datetimeLocale, interfaceLocale) {
  const code = !datetimeLocale || datetimeLocale === 'auto' ? interfaceLocale : datetimeLocale
  if (code === 'ru') return { locale: 'ru-RU', hour12: false }
  if (code === 'es') return { locale: 'es-ES', hour12: false }
  return { locale: 'en-US', hour12: true }
}

// Date and time text of a time value (RFC 3339 text, Date or milliseconds);
// "-" when it is not a valid time.
export function formatDateTime(value, datetimeLocale, interfaceLocale) {
  if (value === null || value === undefined || value === '') return '-'
  const date = value instanceof Date ? value : new Date(value)
  if (Number.isNaN(date.getTime())) return '-'
  const { locale, hour12 } = dateConvention(datetimeLocale, interfaceLocale)
  return new Intl.DateTimeFormat(locale, { ...DATE_OPTIONS, hour12 }).format(date)
}
