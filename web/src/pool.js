// A few workers, each made from one Blob URL of the worker's source, each
// given one job at a time; the jobs wait in the order they came. Each
// worker holds its own instance of the module, whose memory grows to what
// its largest job needed: workers that have nothing left to do are ended
// after a while, which gives that memory back.
const IDLE_MS = 30000;

export class Pool {
  constructor(source, size) {
    this.url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    this.size = size;
    this.workers = [];   // { w, job, timer }
    this.queue = [];     // { msg, resolve, reject }
    this.next = 1;
  }

  // Resolves to the worker's result for msg, or rejects with its error.
  run(msg) {
    return new Promise((resolve, reject) => {
      this.queue.push({ msg: { ...msg, id: this.next++ }, resolve, reject });
      this.pump();
    });
  }

  pump() {
    while (this.queue.length) {
      let slot = this.workers.find((s) => !s.job);
      if (!slot && this.workers.length < this.size) slot = this.spawn();
      if (!slot) return;
      clearTimeout(slot.timer);
      slot.job = this.queue.shift();
      slot.w.postMessage(slot.job.msg);
    }
  }

  spawn() {
    const slot = { w: new Worker(this.url), job: null, timer: 0 };
    slot.w.onmessage = ({ data }) => {
      const { job } = slot;
      if (!job || data.id !== job.msg.id) return;
      slot.job = null;
      if (data.error) {
        const e = new Error(data.error.message);
        e.name = data.error.name;
        job.reject(e);
      } else {
        job.resolve(data.result);
      }
      slot.timer = setTimeout(() => this.retire(slot), IDLE_MS);
      this.pump();
    };
    // A worker that fails outside a job's handler (its script, or memory)
    // takes its job with it; the next job gets a new worker.
    slot.w.onerror = (ev) => {
      ev.preventDefault();
      const { job } = slot;
      this.retire(slot);
      if (job) job.reject(new Error(`the worker failed: ${ev.message || 'no message'}`));
      this.pump();
    };
    this.workers.push(slot);
    return slot;
  }

  retire(slot) {
    clearTimeout(slot.timer);
    slot.w.terminate();
    this.workers = this.workers.filter((s) => s !== slot);
  }
}
