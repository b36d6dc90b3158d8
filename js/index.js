// The package's entry: the API of qvz.js, once its module is instantiated,
// so that an importer may call it at once.
import { ready } from './qvz.js';

export * from './qvz.js';

await ready;
