import { describe, expect, it } from 'vitest'
import { asksToGoUp } from './use-folder-focus'

// Which key presses go up one folder: Alt+← anywhere in the view, Backspace unless it edits what
// has the focus; never a press a dialog or menu over the view handles, nor one with other modifiers.
describe('going up by the keyboard', () => {
  const inside = (html: string, selector: string): HTMLElement => {
    const host = document.createElement('div')
    host.innerHTML = html
    document.body.append(host)
    return host.querySelector<HTMLElement>(selector)!
  }
  const press = (target: HTMLElement, key: string, modifiers: KeyboardEventInit = {}) => {
    let asked = false
    target.addEventListener('keydown', (event) => (asked = asksToGoUp(event)), { once: true })
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers }))
    return asked
  }

  it.each([
    ['Backspace on a cell', '<button>cell</button>', 'button', 'Backspace', {}, true],
    ['Alt+← on a cell', '<button>cell</button>', 'button', 'ArrowLeft', { altKey: true }, true],
    ['← alone', '<button>cell</button>', 'button', 'ArrowLeft', {}, false],
    ['Shift+Backspace', '<button>cell</button>', 'button', 'Backspace', { shiftKey: true }, false],
    ['Ctrl+Backspace', '<button>cell</button>', 'button', 'Backspace', { ctrlKey: true }, false],
    ['Backspace in a text field', '<input type="text">', 'input', 'Backspace', {}, false],
    ['Backspace in a search field', '<input type="search">', 'input', 'Backspace', {}, false],
    ['Backspace in a text area', '<textarea></textarea>', 'textarea', 'Backspace', {}, false],
    ['Backspace on a check box', '<input type="checkbox">', 'input', 'Backspace', {}, true],
    ['Alt+← in a text field', '<input type="text">', 'input', 'ArrowLeft', { altKey: true }, true],
    ['Backspace in a dialog', '<div role="dialog"><button>ok</button></div>', 'button', 'Backspace', {}, false],
    ['Alt+← in a menu', '<div role="menu"><div role="menuitem" tabindex="0">x</div></div>', '[role="menuitem"]', 'ArrowLeft', { altKey: true }, false],
  ] as const)('%s', (_, html, selector, key, modifiers, expected) => {
    expect(press(inside(html, selector), key, modifiers)).toBe(expected)
  })
})
