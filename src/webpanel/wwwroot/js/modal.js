// Small modal dialogs of the page: a question with one text field, and a confirmation. The
// action runs while the dialog stays open, so a refusal is shown in it, where the user acted.
import { h, icon } from './dom.js';

// opts: {title, label, value, okText, select: [start, end] of the value to select,
// check(value) -> problem text or "", run(value) -> Promise of an error text ("" closes)}.
// Resolves to true when the action succeeded, false when the dialog was closed.
export function askText({ title, label, value = '', okText = 'OK', select = null, check = () => '', run }) {
  const input = h('input', { type: 'text', className: 'modal-input', value, attrs: { autocomplete: 'off', spellcheck: 'false', 'aria-label': label } });
  return openModal({
    title,
    body: [h('label', { className: 'modal-field' }, h('span', { text: label }), input)],
    okText,
    focus: () => {
      input.focus();
      if (select) input.setSelectionRange(select[0], select[1]);
      else input.select();
    },
    act: () => {
      const problem = check(input.value);
      if (problem) return Promise.resolve(problem);
      return run(input.value);
    },
  });
}

// opts: {title, text, items (names listed as text), okText, danger, run() -> Promise of an error
// text}. Resolves to true when confirmed and done.
export function confirmAction({ title, text, items = [], okText = 'OK', danger = false, run }) {
  const shown = items.slice(0, 8);
  const body = [h('p', { className: 'modal-text', text })];
  if (shown.length) {
    body.push(
      h('ul', { className: 'modal-list' }, shown.map((name) => h('li', { text: name })), items.length > shown.length ? h('li', { className: 'muted', text: `and ${items.length - shown.length} more` }) : null),
    );
  }
  return openModal({ title, body, okText, danger, act: run });
}

function openModal({ title, body, okText, danger = false, focus = null, act }) {
  return new Promise((resolve) => {
    const error = h('p', { className: 'form-error', hidden: true, attrs: { role: 'alert' } });
    const ok = h('button', { type: 'submit', className: `btn ${danger ? 'btn-danger' : 'btn-primary'}`, text: okText });
    const cancel = h('button', { type: 'button', className: 'btn', text: 'Cancel' });
    const titleId = `modal-${Math.random().toString(36).slice(2)}`;
    const form = h('form', { className: 'modal-card', attrs: { method: 'dialog' } },
      h('header', { className: 'modal-head' }, h('h2', { id: titleId, text: title }),
        h('button', { type: 'button', className: 'icon-btn', attrs: { 'aria-label': 'Close' }, onClick: () => close(false) }, icon('close'))),
      body, error,
      h('div', { className: 'modal-actions' }, cancel, ok));
    const dialog = h('dialog', { className: 'modal', attrs: { 'aria-labelledby': titleId } }, form);
    let busy = false;
    let result = false;
    const close = (value) => {
      if (busy) return;
      result = value;
      dialog.close();
    };
    cancel.addEventListener('click', () => close(false));
    dialog.addEventListener('cancel', (e) => {
      if (busy) e.preventDefault();
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(result);
    });
    dialog.addEventListener('click', (e) => {
      if (e.target === dialog) close(false);
    });
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (busy) return;
      busy = true;
      ok.disabled = true;
      ok.classList.add('busy');
      error.hidden = true;
      let problem = '';
      try {
        problem = (await act()) || '';
      } catch (err) {
        problem = err instanceof Error ? err.message : 'Something went wrong.';
      }
      busy = false;
      ok.disabled = false;
      ok.classList.remove('busy');
      if (problem) {
        error.textContent = problem;
        error.hidden = false;
        return;
      }
      close(true);
    });
    document.body.append(dialog);
    dialog.showModal();
    // Enter on a destructive question keeps things as they are.
    if (focus) focus();
    else if (danger) cancel.focus();
    else ok.focus();
  });
}
