// The trigger pages' rules: the record of a new or loaded trigger, the body
// of a save and the request that attaches or detaches a stream. Pure
// functions.

export function newTrigger() {
  return { id: 0, name: '', text: '', regular: false }
}

// The trigger of GET /triggers/{id}: its first custom trigger, else its
// first built-in one (marked so: only its streams can be edited), or null
// when the reply holds none.
export function loadedTrigger(reply) {
  const custom = Array.isArray(reply?.custom_triggers) ? reply.custom_triggers[0] : undefined
  if (custom) {
    return {
      trigger: { id: Number(custom.id) || 0, name: String(custom.name ?? ''), text: String(custom.text ?? ''), regular: custom.regular === true },
      builtIn: false,
    }
  }
  const builtIn = Array.isArray(reply?.static_triggers) ? reply.static_triggers[0] : undefined
  if (builtIn) {
    return { trigger: { id: Number(builtIn.id) || 0, name: String(builtIn.name ?? ''), text: '', regular: false }, builtIn: true }
  }
  return null
}

// The body of POST /triggers/{id}; the built-in mark travels along (the
// service ignores it, and ignores any trigger below id 100).
export function saveBody(trigger, builtIn) {
  return { id: Number(trigger.id) || 0, name: String(trigger.name ?? ''), text: String(trigger.text ?? ''), regular: trigger.regular === true, static: builtIn === true }
}

// The request that attaches or detaches a stream, kept with the other
// trigger calls.
export { channelPath } from '#api/triggers.js'
