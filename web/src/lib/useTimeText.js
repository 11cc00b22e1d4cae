// For pages: the date and time text of a value under the settings store's
// date setting and the interface language.
import { formatDateTime } from './format.js'
import { locale } from './i18n.js'
import { useSettings } from './settings.js'

export function useTimeText() {
  const settings = useSettings()
  return (value) => formatDateTime(value, settings.state.client_interfaces?.datetime_locale, locale.value)
}
