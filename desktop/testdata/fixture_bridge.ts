// The fixture pages' one bundle: the page bridge and its plugin wrappers sharing one transport.
export * from '../../frontend/src/bridge/index';
export * as plugins from '../../frontend/src/bridge/plugins';
