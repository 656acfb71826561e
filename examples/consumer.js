'use strict';
// Prints every message of ExampleTopic and acknowledges it; Ctrl-C shuts the consumer down.
// NAMESRV_ADDR names the name server.
const { PushConsumer } = require('ostrevia');

const consumer = new PushConsumer('example_consumer_group', null, { nameServer: process.env.NAMESRV_ADDR || '127.0.0.1:9876' });
consumer.subscribe('ExampleTopic', '*');
consumer.setListener((message, ack) => {
  console.log(`received: topic=${message.topic} tags=${message.tags} msgId=${message.msgId} body=${message.body}`);
  ack.done();
});
consumer.start().then(() => console.log('consuming; Ctrl-C to stop'));
process.once('SIGINT', () => consumer.shutdown().then(() => console.log('shut down')));
