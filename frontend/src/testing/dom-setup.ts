// The DOM tests were written against a DOM without layout: it has no intersection or resize
// observers and answers no media queries, so the page takes its fallbacks (every row counts as
// visible, the light theme). The DOM library the tests run on offers inert stand-ins of these
// that never report anything; remove them so that the page takes the same paths as before.
if (typeof window !== 'undefined') {
  const scope = globalThis as Record<string, unknown>
  for (const name of ['IntersectionObserver', 'ResizeObserver', 'matchMedia']) {
    for (let owner: object | null = scope; owner; owner = Object.getPrototypeOf(owner)) {
      if (Object.prototype.hasOwnProperty.call(owner, name)) Reflect.deleteProperty(owner, name)
    }
    // A method of the window's class stays visible through the test context; hide it.
    if (scope[name] !== undefined) Object.defineProperty(scope, name, { value: undefined, configurable: true })
    if (scope[name] !== undefined) throw new Error(`the test DOM still offers ${name}`)
  }
}
