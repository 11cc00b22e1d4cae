// Runs a composable inside a component of a renderer that draws nothing, so
// its lifecycle hooks run as they do on a page: mount() resolves to what the
// composable returned once the component is mounted; unmount() ends it.
import { createRenderer, defineComponent, h, nextTick } from 'vue'

const node = () => ({ children: [], parent: null, text: '' })

const { createApp } = createRenderer({
  createElement: node,
  createText: (text) => ({ ...node(), text }),
  createComment: (text) => ({ ...node(), text }),
  setText: (n, text) => {
    n.text = text
  },
  setElementText: (n, text) => {
    n.text = text
  },
  insert: (child, parent, anchor) => {
    child.parent = parent
    const i = anchor ? parent.children.indexOf(anchor) : -1
    if (i < 0) parent.children.push(child)
    else parent.children.splice(i, 0, child)
  },
  remove: (child) => {
    const siblings = child.parent?.children
    if (siblings) siblings.splice(siblings.indexOf(child), 1)
    child.parent = null
  },
  parentNode: (n) => n.parent,
  nextSibling: (n) => {
    const siblings = n.parent?.children ?? []
    return siblings[siblings.indexOf(n) + 1] ?? null
  },
  patchProp: () => {},
})

export function mount(composable) {
  let result
  const app = createApp(
    defineComponent({
      setup() {
        result = composable()
        return () => h('div')
      },
    }),
  )
  app.mount(node())
  return { result, unmount: () => app.unmount() }
}

// Lets every pending promise callback and Vue update run.
export async function settle(rounds = 10) {
  for (let i = 0; i < rounds; i++) {
    await new Promise((r) => setImmediate(r))
    await nextTick()
  }
}

// Runs `fn` with console.error silenced: for paths that log a failure on
// purpose.
export async function quietly(fn) {
  const error = console.error
  console.error = () => {}
  try {
    return await fn()
  } finally {
    console.error = error
  }
}
