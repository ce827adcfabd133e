import { nextTick, onBeforeUnmount, watch, type Ref } from 'vue'

const FOCUSABLE =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])'

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => !el.closest('[aria-hidden="true"]'))
}

// Where the focus lands when the dialog opens: the element marked data-autofocus, else the first control.
function initialControl(container: HTMLElement): HTMLElement | null {
  return container.querySelector<HTMLElement>('[data-autofocus]') ?? focusables(container)[0] ?? null
}

// The usual habits of a modal dialog: the focus moves into it when it opens (to the element marked
// data-autofocus, else the first control) and back where it was when it closes, unless another dialog
// has taken it meanwhile; Tab and Shift+Tab stay inside; Escape does what the dialog's close or
// cancel button does. A click on the dialog's own surface (its text, say) would give the focus to the
// dialog itself, where Enter takes nothing and no control shows the focus: it goes back to the control
// that last held it.
export function useDialogFocus(container: Ref<HTMLElement | null>, visible: () => boolean, onEscape: () => void) {
  let returnTo: HTMLElement | null = null
  let lastControl: HTMLElement | null = null
  let watched: HTMLElement | null = null

  function onFocusIn(event: FocusEvent): void {
    const box = container.value
    const target = event.target
    if (!box || !(target instanceof HTMLElement)) return
    if (target !== box) {
      lastControl = target
      return
    }
    const back = lastControl !== null && lastControl.isConnected && box.contains(lastControl) ? lastControl : initialControl(box)
    if (back) back.focus()
  }

  function watchFocus(box: HTMLElement | null): void {
    watched?.removeEventListener('focusin', onFocusIn)
    watched = box
    lastControl = null
    watched?.addEventListener('focusin', onFocusIn)
  }

  function onKeydown(event: KeyboardEvent): void {
    const box = container.value
    if (!box) return
    if (event.key === 'Escape') {
      event.preventDefault()
      event.stopPropagation()
      onEscape()
      return
    }
    // WebKitGTK may name a Shift+Tab (GTK's ISO_Left_Tab) "Unidentified"; its code is still Tab.
    if (event.key !== 'Tab' && event.code !== 'Tab') return
    const items = focusables(box)
    if (items.length === 0) {
      event.preventDefault()
      box.focus()
      return
    }
    const first = items[0]
    const last = items[items.length - 1]
    const active = document.activeElement as HTMLElement | null
    const inside = active !== null && box.contains(active)
    if (event.shiftKey && (!inside || active === first || active === box)) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && (!inside || active === last)) {
      event.preventDefault()
      first.focus()
    }
  }

  async function enter(): Promise<void> {
    const active = document.activeElement
    returnTo = active instanceof HTMLElement && active !== document.body ? active : null
    await nextTick()
    const box = container.value
    if (!box || !visible()) return
    watchFocus(box)
    if (box.contains(document.activeElement) && document.activeElement !== box) return // the dialog put the focus somewhere itself
    ;(initialControl(box) ?? box).focus()
  }

  function leave(): void {
    watchFocus(null)
    const target = returnTo
    returnTo = null
    // Only a focus this dialog still holds (or one that went nowhere) goes back: a dialog opened
    // from this one, such as the sign-in form after Log Out, keeps the focus it took.
    const active = document.activeElement
    const box = container.value
    const held = active === null || active === document.body || (box !== null && box.contains(active))
    if (held && target && target.isConnected) target.focus()
  }

  watch(
    visible,
    (shown, was) => {
      if (shown && !was) void enter()
      else if (!shown && was) leave()
    },
    { immediate: true },
  )
  onBeforeUnmount(() => {
    if (visible()) leave()
  })

  return { onKeydown }
}
