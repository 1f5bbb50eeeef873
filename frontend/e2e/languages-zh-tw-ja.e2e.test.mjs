// Every view in Traditional Chinese and Japanese (see languages.e2e.test.mjs).
import { describeEveryViewIn } from './language-views.mjs'

await describeEveryViewIn(['zh-TW', 'ja-JP'])
